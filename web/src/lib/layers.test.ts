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
