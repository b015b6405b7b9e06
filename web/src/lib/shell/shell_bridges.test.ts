import { afterEach, expect, it } from "vitest";
import { set_transport } from "../native/bridge";
import { open_dashboard, read_autostart, send_tray_snapshot, set_autostart } from "./shell_bridges";

afterEach(() => set_transport(undefined));

function shell(answers: Record<string, unknown>) {
  const calls: Array<[string, unknown]> = [];
  set_transport({
    invoke: async (command, args) => {
      calls.push([command, args]);
      const answer = answers[command];
      if (answer instanceof Error) throw answer.message;
      return answer ?? null;
    },
    listen: async () => () => {},
  });
  return calls;
}

it.each([
  ["  https://dash.example  ", null, null, ["https://dash.example"]],
  ["HTTP://dash.example", null, null, ["HTTP://dash.example"]],
  ["ftp://dash.example", null, "The dashboard address is not a valid http:// or https:// URL.", []],
  ["", null, "The dashboard address is not a valid http:// or https:// URL.", []],
  [" https://dash.example ", new Error("not allowed"), "Could not open https://dash.example.", ["https://dash.example"]],
])("open_dashboard(%j)", async (url, failure, answer, opened) => {
  const calls = shell({ "plugin:opener|open_url": failure });
  expect(await open_dashboard(url)).toBe(answer);
  expect(calls.map(([, args]) => (args as { url: string }).url)).toEqual(opened);
});

it("reads start at login as false when the extension fails, and answers what it reads after a switch", async () => {
  shell({ "plugin:autostart|is_enabled": new Error("no") });
  expect(await read_autostart()).toBe(false);
  const calls = shell({ "plugin:autostart|enable": new Error("read-only"), "plugin:autostart|is_enabled": false });
  expect(await set_autostart(true)).toBe(false);
  expect(calls.map(([c]) => c)).toEqual(["plugin:autostart|enable", "plugin:autostart|is_enabled"]);
});

it("swallows a refused tray snapshot", async () => {
  shell({ update_tray: new Error("invalid type: floating point") });
  await expect(
    send_tray_snapshot({ pulse: 1, pulseFetchedAt: null, focusPlannedMinutes: null, lastSync: null, signedIn: false, registered: false }),
  ).resolves.toBeUndefined();
});
