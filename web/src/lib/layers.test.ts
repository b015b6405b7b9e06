// The page's lib folders are layers, as the native side's are: a module may
// import from its own folder and the folders below it, never from one above it
// nor from the screens and the root that use lib. The native side's compiler
// enforces its layers; here this test reads every import instead.
import { describe, expect, it } from "vitest";

/** Bottom first: each folder may use the ones before it. */
const LAYERS = ["native", "page", "shell", "sync", "notices"] as const;

const LIB = ["web", "src", "lib"];

// Static imports and re-exports (type-only ones too: a type from above is still
// knowledge of above), dynamic imports and module mocks.
const IMPORT_FORMS = [
  /\b(?:import|export)\s+(?:type\s+)?(?:[\w$*{},\s]+?\s+from\s+)?["']([^"']+)["']/g,
  /\bimport\s*\(\s*["']([^"']+)["']\s*\)/g,
  /\bvi\.(?:mock|doMock|importActual)\s*\(\s*["']([^"']+)["']/g,
];

function imported_paths(source: string): string[] {
  const found = new Set<string>();
  for (const form of IMPORT_FORMS) for (const match of source.matchAll(form)) found.add(match[1]!);
  return [...found];
}

/** The repository path a relative specifier names from a file of lib ("sync/pulse.ts"). */
function resolve(file: string, specifier: string): string[] {
  const path = [...LIB, ...file.split("/").slice(0, -1)];
  for (const part of specifier.split("?")[0]!.split("/")) {
    if (part === "..") path.pop();
    else if (part !== ".") path.push(part);
  }
  return path;
}

function layer_of(file: string): number {
  return (LAYERS as readonly string[]).indexOf(file.split("/")[0]!);
}

/** What is wrong with one file's imports, as readable lines; none when it keeps to its layer. */
function layer_faults(file: string, source: string): string[] {
  const own = layer_of(file);
  if (own < 0 || !file.includes("/")) return [`${file} is in no layer folder (${LAYERS.join(", ")})`];
  const faults: string[] = [];
  for (const specifier of imported_paths(source)) {
    if (!specifier.startsWith(".")) continue;
    const target = resolve(file, specifier);
    const inLib = LIB.every((part, i) => target[i] === part);
    if (!inLib) {
      // The screens and the root sit above every lib folder; test helpers
      // (web/testing) and shared test data (tests/) are not the page.
      if (target[0] === "web" && target[1] === "src") faults.push(`${file} imports ${specifier}, outside lib in the page`);
      continue;
    }
    const folder = target[LIB.length]!;
    const theirs = (LAYERS as readonly string[]).indexOf(folder);
    if (theirs > own) faults.push(`${file} imports ${specifier}: ${folder} is above ${LAYERS[own]}`);
    else if (theirs < 0) faults.push(`${file} imports ${specifier}, in no layer folder`);
  }
  return faults;
}

describe("the lib layers", () => {
  it.each([
    ["sync/pulse.ts", 'import { commands } from "../native/commands";', []],
    ["sync/pulse.ts", 'import { load } from "../page/storage";\nimport { x } from "./server";', []],
    ["sync/pulse.ts", 'import type { UpdateState } from "../notices/updates";', ["notices is above sync"]],
    ["native/bridge.ts", 'export { listen } from "../shell/shell";', ["shell is above native"]],
    ["page/storage.ts", 'const m = await import("../sync/server");', ["sync is above page"]],
    ["page/theme.test.tsx", 'vi.mock("../notices/updates", () => ({}));', ["notices is above page"]],
    ["shell/shell.ts", 'import { TABS } from "../../AppRoot";', ["outside lib in the page"]],
    ["sync/pulse.test.ts", 'import { start } from "../../../testing/test_sync_server.mjs";', []],
    ["sync/activity_sync.test.ts", 'import text from "../../../../tests/rule_cases.json?raw";', []],
    ["helpers.ts", "", ["in no layer folder"]],
  ])("%s: %j", (file, source, expected) => {
    const faults = layer_faults(file, source);
    expect(faults).toHaveLength(expected.length);
    expected.forEach((text, i) => expect(faults[i]).toContain(text));
  });

  it("holds for every file under web/src/lib", () => {
    const sources = import.meta.glob<string>(["./**/*.{ts,tsx,mts,mjs}", "!./layers.test.ts"], {
      query: "?raw",
      import: "default",
      eager: true,
    });
    const files = Object.keys(sources);
    // A glob that found nothing would pass for nothing.
    expect(files.length).toBeGreaterThan(40);
    expect(files.flatMap((path) => layer_faults(path.slice(2), sources[path]!))).toEqual([]);
  });
});

// Two modules that import each other, directly or through others, load in an
// order that decides what each sees of the other, and neither can be read or
// tested alone. Every module of the page depends one way.

/** The groups of modules that import one another, each sorted; none when every import goes one way. */
function import_cycles(imports: ReadonlyMap<string, readonly string[]>): string[][] {
  // Tarjan's strongly connected components.
  const index = new Map<string, number>();
  const low = new Map<string, number>();
  const stack: string[] = [];
  const onStack = new Set<string>();
  const cycles: string[][] = [];
  const visit = (module: string) => {
    index.set(module, index.size);
    low.set(module, index.get(module)!);
    stack.push(module);
    onStack.add(module);
    for (const next of imports.get(module) ?? []) {
      if (!index.has(next)) {
        visit(next);
        low.set(module, Math.min(low.get(module)!, low.get(next)!));
      } else if (onStack.has(next)) low.set(module, Math.min(low.get(module)!, index.get(next)!));
    }
    if (low.get(module) !== index.get(module)) return;
    const group: string[] = [];
    let top: string;
    do {
      top = stack.pop()!;
      onStack.delete(top);
      group.push(top);
    } while (top !== module);
    if (group.length > 1 || (imports.get(module) ?? []).includes(module)) cycles.push(group.sort());
  };
  for (const module of imports.keys()) if (!index.has(module)) visit(module);
  return cycles;
}

/** A relative path taken from a folder ("lib/sync"), as a path of the same root. */
function walk(folder: string, relative: string): string {
  const path = folder === "" ? [] : folder.split("/");
  for (const part of relative.split("?")[0]!.split("/")) {
    if (part === "..") path.pop();
    else if (part !== ".") path.push(part);
  }
  return path.join("/");
}

/** The module a relative specifier names from a file ("lib/sync/account.ts"), among the known files. */
function module_named(file: string, specifier: string, known: ReadonlySet<string>): string | null {
  const base = walk(file.split("/").slice(0, -1).join("/"), specifier);
  for (const candidate of [base, `${base}.ts`, `${base}.tsx`, `${base}/index.ts`, `${base}/index.tsx`]) {
    if (known.has(candidate)) return candidate;
  }
  return null;
}

describe("the page's imports", () => {
  it.each([
    ["two modules importing each other", { a: ["b"], b: ["a"] }, [["a", "b"]]],
    ["a circle through a third, entered from outside it", { a: ["b"], b: ["c"], c: ["a"], d: ["a"] }, [["a", "b", "c"]]],
    ["a module importing itself", { a: ["a"] }, [["a"]]],
    ["imports that go one way", { a: ["b", "c"], b: ["c"], c: [] }, []],
  ])("finds %s", (_, imports, expected) => {
    expect(import_cycles(new Map(Object.entries(imports)))).toEqual(expected);
  });

  it("go one way everywhere under web/src", () => {
    const sources = import.meta.glob<string>(["../**/*.{ts,tsx}", "!../**/*.d.ts"], {
      query: "?raw",
      import: "default",
      eager: true,
    });
    // The glob's keys are relative to this folder (web/src/lib); the modules' names to web/src.
    const files = new Map(Object.entries(sources).map(([key, source]) => [walk("lib", key), source]));
    expect(files.size).toBeGreaterThan(80);
    const known = new Set(files.keys());
    const imports = new Map(
      [...files].map(([file, source]) => [
        file,
        imported_paths(source)
          .filter((specifier) => specifier.startsWith("."))
          .map((specifier) => module_named(file, specifier, known))
          .filter((module): module is string => module !== null),
      ]),
    );
    expect(import_cycles(imports)).toEqual([]);
  });
});

