import { cleanup, fireEvent, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { set_transport } from "../native/bridge";
import type { TrayCommand } from "./shell";
import {
  handle_tray_command,
  is_hide_key,
  on_deep_link_action,
  type ShellEventContext,
  use_shell_events,
} from "./shell_events";

afterEach(() => {
  cleanup();
  set_transport(undefined);
});

function context(over: Partial<ShellEventContext> = {}) {
  const done: string[] = [];
  const act = (name: string) => (...args: unknown[]) => {
    done.push(args.length > 0 ? `${name} ${args.map((a) => JSON.stringify(a)).join(" ")}` : name);
  };
  const c: ShellEventContext = {
    setActiveTab: act("tab"),
    focusBusy: false,
    focusRunning: false,
    onStartFocus: act("start focus"),
    onStopFocus: act("stop focus"),
    timerRunning: false,
    onStartTimer: act("start timer"),
    onStopTimer: act("stop timer"),
    openDashboard: act("dashboard"),
    syncing: false,
    registering: false,
    deviceId: "dev-1",
    onSync: act("sync"),
    pollStatus: act("poll"),
    blocklist: [],
    startLocalFocus: async (...args) => act("focus started")(...args),
    refreshFocus: act("refresh focus"),
    setFocusMsg: act("focus msg"),
    ...over,
  };
  return { c, done };
}

describe("tray commands", () => {
  it.each<[TrayCommand, Partial<ShellEventContext>, string[]]>([
    ["focus", {}, ['tab "focus"', "start focus"]],
    ["focus", { focusRunning: true }, ['tab "focus"', 'stop focus "completed"']],
    ["focus", { focusBusy: true }, ['tab "focus"']],
    ["timer", {}, ['tab "timer"', "start timer"]],
    ["timer", { timerRunning: true }, ['tab "timer"', "stop timer"]],
    ["dashboard", {}, ["dashboard"]],
    ["sync", {}, ['tab "settings"', "sync"]],
    ["sync", { deviceId: "" }, ['tab "settings"']],
    ["sync", { deviceId: "  " }, ['tab "settings"']],
    ["sync", { syncing: true }, ['tab "settings"']],
    ["sync", { registering: true }, ['tab "settings"']],
    ["exclusions", {}, ['tab "settings"']],
    ["tracking-changed", {}, ["poll"]],
  ])("%s with %j", (command, over, expected) => {
    const { c, done } = context(over);
    handle_tray_command(command, c);
    expect(done).toEqual(expected);
  });
});

it.each([
  [{ key: "w", ctrlKey: true, metaKey: false }, "Win32", true],
  [{ key: "W", ctrlKey: true, metaKey: false }, "Linux x86_64", true],
  [{ key: "w", ctrlKey: false, metaKey: true }, "MacIntel", true],
  [{ key: "w", ctrlKey: true, metaKey: false }, "MacIntel", false],
  [{ key: "q", ctrlKey: true, metaKey: false }, "Win32", false],
  [{ key: "w", ctrlKey: false, metaKey: false }, "", false],
])("is_hide_key(%j, %j)", (event, platform, expected) => expect(is_hide_key(event, platform)).toBe(expected));

describe("deep links", () => {
  it("starts focus with the current blocklist and device, and shows a refusal code as its sentence", async () => {
    const ok = context({ blocklist: [{ kind: "app", value: "game" }] as never });
    await on_deep_link_action({ kind: "startFocus", minutes: 45 }, ok.c);
    expect(ok.done).toEqual(['tab "focus"', 'focus started [{"kind":"app","value":"game"}] 45 "dev-1"', "refresh focus"]);

    const refused = context({ deviceId: "", startLocalFocus: () => Promise.reject("FOCUS_ALREADY_RUNNING") });
    await on_deep_link_action({ kind: "startFocus", minutes: 25 }, refused.c);
    expect(refused.done).toEqual([
      'tab "focus"',
      'focus msg {"kind":"error","text":"A focus session is already running on this device."}',
    ]);

    const privacy = context();
    await on_deep_link_action({ kind: "openPrivacy" }, privacy.c);
    await on_deep_link_action({ kind: "show" }, privacy.c);
    expect(privacy.done).toEqual(['tab "settings"']);
  });

  it("one listener for the page's life acts on the latest state, and Ctrl+W hides to the tray", async () => {
    const handlers = new Map<string, (payload: unknown) => void>();
    const listens: string[] = [];
    const invoked: string[] = [];
    set_transport({
      invoke: async (command) => {
        invoked.push(command);
        return true;
      },
      listen: async (event, handler) => {
        listens.push(event);
        handlers.set(event, handler);
        return () => handlers.delete(event);
      },
    });
    function Root({ c }: { c: ShellEventContext }) {
      use_shell_events(c);
      return null;
    }
    const first = context({ blocklist: [] });
    const view = render(<Root c={first.c} />);
    const second = context({ blocklist: [{ kind: "app", value: "chat" }] as never });
    view.rerender(<Root c={second.c} />);
    await vi.waitFor(() => expect(handlers.size).toBe(2));
    handlers.get("deep-link://action")!({ kind: "startFocus", minutes: 10 });
    handlers.get("tray://command")!("bogus");
    await vi.waitFor(() => expect(second.done).toContain("refresh focus"));
    expect(second.done[1]).toBe('focus started [{"kind":"app","value":"chat"}] 10 "dev-1"');
    expect(first.done).toEqual([]);
    expect(listens.sort()).toEqual(["deep-link://action", "tray://command"]);

    fireEvent.keyDown(window, { key: "w", ctrlKey: !navigator.platform.toLowerCase().includes("mac"), metaKey: true });
    await vi.waitFor(() => expect(invoked).toContain("hide_to_tray"));
    view.unmount();
    expect(handlers.size).toBe(0);
  });
});
