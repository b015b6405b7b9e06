import { cleanup, renderHook } from "@testing-library/react";
import { afterEach, expect, it, vi } from "vitest";
import { type SyncController, use_startup_refreshes } from "./sync_controller";
import type { SyncSettings } from "./sync_settings";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

function controller(log: string[]): SyncController {
  const note = (name: string) => async (s?: unknown) =>
    void log.push(`${name} ${(s as SyncSettings | undefined)?.token ?? ""}`.trim());
  return {
    runSync: async (s) => (await note("run")(s), "ok"),
    onSync: note("sync"),
    refreshRules: note("rules"),
    refresh_pulse: note("pulse"),
    register_this_device: async (s) => s,
    onRegister: note("register"),
    onSignedIn: note("signed in"),
    onSignOut: note("sign out"),
    refresh_account: note("account"),
    refresh_project_cache: note("projects"),
  };
}

const settings = (token: string): SyncSettings => ({ apiUrl: "http://127.0.0.1:3000", token, deviceId: "", deviceName: "", timezone: "" });

it.each([
  ["without a token: the sign-in notice at once, no request later", "  ", ["pulse"], ["pulse"]],
  ["with a token: nothing at once, then rules, Pulse with account, projects", "tok", [], ["rules tok", "pulse tok", "account tok", "projects tok"]],
])("%s", (_, token, atOnce, after) => {
  vi.useFakeTimers();
  const log: string[] = [];
  const ref = { current: settings(token) };
  const { rerender, unmount } = renderHook(({ loaded }) => use_startup_refreshes(loaded, ref, controller(log)), {
    initialProps: { loaded: false },
  });
  vi.advanceTimersByTime(5000);
  expect(log).toEqual([]);
  rerender({ loaded: true });
  // Edits after the load do not change what the delayed refreshes use.
  ref.current = { ...settings(token), deviceName: "later" };
  expect(log).toEqual(atOnce);
  vi.advanceTimersByTime(3000);
  expect(log).toEqual(after);
  unmount();
});

it.each([
  ["signed out", ""],
  ["signed in anew", "tok-2"],
])("sends nothing with the loaded token once the session has %s within the delay", (_, token) => {
  vi.useFakeTimers();
  const log: string[] = [];
  const ref = { current: settings("tok") };
  renderHook(() => use_startup_refreshes(true, ref, controller(log)));
  ref.current = settings(token);
  vi.advanceTimersByTime(3000);
  expect(log).toEqual([]);
});

it("cancels delays still pending at unmount", () => {
  vi.useFakeTimers();
  const log: string[] = [];
  const { unmount } = renderHook(() => use_startup_refreshes(true, { current: settings("tok") }, controller(log)));
  unmount();
  vi.advanceTimersByTime(10_000);
  expect(log).toEqual([]);
});
