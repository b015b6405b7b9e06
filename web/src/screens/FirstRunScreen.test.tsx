import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, expect, it, vi } from "vitest";
import { set_transport } from "../lib/native/bridge";
import type { FirstRunInfo, FirstRunPermission } from "../lib/native/records";
import { load_first_run_seen, STORAGE_KEYS } from "../lib/page/storage";
import { FirstRunScreen } from "./FirstRunScreen";

afterEach(() => {
  cleanup();
  set_transport(undefined);
});

const perm = (key: string, state: FirstRunPermission["state"], settingsUrl: string | null = null): FirstRunPermission => ({
  key,
  name: `Name ${key}`,
  why: `Why ${key}`,
  state,
  settingsUrl,
});

const WINDOWS: FirstRunInfo = {
  os: "windows",
  permissions: [perm("foreground-window", "not-required"), perm("idle", "not-required")],
  facts: ["Stored in C:\\Users\\a\\kelvara.db", "f2", "f3", "f4", "f5"],
  databasePath: "C:\\Users\\a\\kelvara.db",
};

function with_info(info: FirstRunInfo | Error) {
  const opened: unknown[] = [];
  set_transport({
    invoke: async (command, args) => {
      if (command === "get_first_run_info") {
        if (info instanceof Error) throw info;
        return info;
      }
      if (command === "plugin:opener|open_url") {
        opened.push(args);
        throw "no opener";
      }
      throw `unexpected ${command}`;
    },
    listen: async () => () => {},
  });
  return opened;
}

const rows = () => [...document.querySelectorAll(".perm")];
const badges = () => [...document.querySelectorAll(".perm__state")].map((b) => [b.className, b.textContent]);

it("on a system with nothing to grant: satisfied rows, their badges and every fact", async () => {
  with_info(WINDOWS);
  render(<FirstRunScreen onContinue={() => {}} />);
  expect(await screen.findByText("Nothing to grant, then we're quiet")).toBeTruthy();
  expect(rows().map((r) => r.className)).toEqual(["perm perm--satisfied", "perm perm--satisfied"]);
  expect(badges()).toEqual([
    ["perm__state perm__state--ok", "Nothing to grant"],
    ["perm__state perm__state--ok", "Nothing to grant"],
  ]);
  expect([...document.querySelectorAll(".facts__text")].map((f) => f.textContent)).toEqual(WINDOWS.facts);
});

it.each<[string, FirstRunPermission[], string, Array<[string, string]>]>([
  [
    "one asked by the system",
    [perm("a", "asked-by-the-system"), perm("b", "unavailable")],
    "A couple of permissions, then we're quiet",
    [
      ["perm__state", "The OS will ask"],
      ["perm__state", "Not in this build"],
    ],
  ],
  ["only one unavailable", [perm("b", "unavailable")], "Nothing to grant, then we're quiet", [["perm__state", "Not in this build"]]],
  ["none", [], "Nothing to grant, then we're quiet", []],
])("with permissions %s", async (_name, permissions, title, expected) => {
  with_info({ ...WINDOWS, permissions });
  render(<FirstRunScreen onContinue={() => {}} />);
  expect(await screen.findByText(title)).toBeTruthy();
  expect(rows().map((r) => r.className)).toEqual(
    permissions.map((p) => ({ "asked-by-the-system": "perm", unavailable: "perm perm--unavailable", "not-required": "perm perm--satisfied" })[p.state]),
  );
  expect(badges()).toEqual(expected);
});

it("opens a row's settings through the opener in place of its badge, ignoring a failure", async () => {
  const opened = with_info({ ...WINDOWS, permissions: [perm("a", "asked-by-the-system", "ms-settings:privacy")] });
  render(<FirstRunScreen onContinue={() => {}} />);
  // Finding by role walks the whole tree; on a busy machine that outlasts the default second.
  fireEvent.click(await screen.findByRole("button", { name: "Open settings" }, { timeout: 5000 }));
  await vi.waitFor(() => expect(opened).toEqual([{ url: "ms-settings:privacy" }]));
  expect(badges()).toEqual([]);
});

it("when the facts cannot be read: the loading line, an empty facts box, and Got it still works", async () => {
  localStorage.clear();
  with_info(new Error("gone"));
  const onContinue = vi.fn();
  render(<FirstRunScreen onContinue={onContinue} />);
  await new Promise((r) => setTimeout(r, 0));
  expect(screen.getByText("A couple of permissions, then we're quiet")).toBeTruthy();
  expect(document.querySelector(".empty")?.textContent).toBe("Checking what this computer needs…");
  expect(document.querySelectorAll(".facts__item")).toHaveLength(0);
  fireEvent.click(screen.getByRole("button", { name: "Got it" }));
  expect(onContinue).toHaveBeenCalledOnce();
});

it.each([
  [null, false],
  ["true", false],
  ["0", false],
  ["1", true],
])("a stored first-run flag of %j dismisses the screen: %s", (stored, seen) => {
  localStorage.clear();
  if (stored !== null) localStorage.setItem(STORAGE_KEYS.firstRunSeen, stored);
  expect(load_first_run_seen()).toBe(seen);
});
