import { renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { set_transport, type EventHandler } from "../native/bridge";
import {
  change_notifications_enabled,
  check_focus_complete,
  focus_complete_body,
  notify_hidden_to_tray,
  notify_once,
  notify_update_available,
  read_notification_ledger,
  use_once_only_notices,
} from "./notifications";
import { STORAGE_KEYS } from "../page/storage";

interface FakeShell {
  granted: boolean;
  answer: "granted" | "denied";
  shown: Array<{ title: string; body?: string }>;
  calls: string[];
  fail?: boolean;
}

function fake_shell(over: Partial<FakeShell> = {}): FakeShell {
  const shell: FakeShell = { granted: true, answer: "granted", shown: [], calls: [], ...over };
  set_transport({
    invoke: async (command, args) => {
      shell.calls.push(command);
      if (shell.fail) throw "extension gone";
      if (command === "plugin:notification|is_permission_granted") return shell.granted;
      if (command === "plugin:notification|request_permission") return shell.answer;
      if (command === "plugin:notification|notify") {
        shell.shown.push((args as { options: { title: string; body?: string } }).options);
        return null;
      }
      throw `unexpected ${command}`;
    },
    listen: async () => () => {},
  });
  return shell;
}

const stored_ledger = () => JSON.parse(localStorage.getItem(STORAGE_KEYS.notified) ?? "null") as unknown;

beforeEach(() => {
  localStorage.clear();
  localStorage.setItem(STORAGE_KEYS.notifications, "true");
});
afterEach(() => {
  set_transport(undefined);
  vi.useRealTimers();
});

describe("notify_once", () => {
  it("shows nothing and records nothing while switched off, not permitted or failing; then shows once", async () => {
    const shell = fake_shell();
    localStorage.setItem(STORAGE_KEYS.notifications, "false");
    expect(await notify_once("goal", "g:1:hit", "T", "B")).toBe(false);
    localStorage.setItem(STORAGE_KEYS.notifications, "true");
    shell.granted = false;
    expect(await notify_once("goal", "g:1:hit", "T", "B")).toBe(false);
    shell.granted = true;
    shell.fail = true;
    expect(await notify_once("goal", "g:1:hit", "T", "B")).toBe(false);
    expect(localStorage.getItem(STORAGE_KEYS.notified)).toBeNull();

    shell.fail = false;
    expect(await notify_once("goal", "g:1:hit", "T", "B")).toBe(true);
    shell.calls.length = 0;
    expect(await notify_once("goal", "g:1:hit", "T", "B")).toBe(false);
    expect(shell.calls).toEqual([]);
    expect(shell.shown).toEqual([{ title: "T", body: "B" }]);
  });

  it("gives up on a notice the extension never answers, and goes on with the next", async () => {
    vi.useFakeTimers();
    const shown: string[] = [];
    set_transport({
      invoke: (command, args) => {
        if (command === "plugin:notification|is_permission_granted") return Promise.resolve(true);
        const title = (args as { options: { title: string } }).options.title;
        if (title === "stuck") return new Promise(() => {});
        shown.push(title);
        return Promise.resolve(null);
      },
      listen: async () => () => {},
    });
    // Its key stays undecided for the page's life: another key, so later cases start clean.
    const stuck = notify_once("goal", "g-stuck", "stuck", "B");
    const next = notify_once("goal", "g2", "next", "B");
    await vi.advanceTimersByTimeAsync(10_000);
    expect([await stuck, await next, shown]).toEqual([false, true, ["next"]]);
    expect(read_notification_ledger().goal).toEqual(["g2"]);
  });

  it("records a notice the extension shows only after the wait, and never asks for it twice", async () => {
    vi.useFakeTimers();
    let calls = 0;
    set_transport({
      invoke: (command) => {
        if (command === "plugin:notification|is_permission_granted") return Promise.resolve(true);
        calls++;
        return new Promise((resolve) => setTimeout(() => resolve(null), 15_000));
      },
      listen: async () => () => {},
    });
    const slow = notify_once("focus", "f-slow", "T", "B");
    await vi.advanceTimersByTimeAsync(10_000);
    expect(await slow).toBe(false);
    const meanwhile = notify_once("focus", "f-slow", "T", "B");
    await vi.advanceTimersByTimeAsync(15_000);
    expect(await meanwhile).toBe(false);
    expect(read_notification_ledger().focus).toEqual(["f-slow"]);
    expect(await notify_once("focus", "f-slow", "T", "B")).toBe(false);
    expect(calls).toBe(1);
  });

  it("keeps the last 50 keys of a category and leaves the others alone", async () => {
    fake_shell();
    localStorage.setItem(STORAGE_KEYS.notified, JSON.stringify({ tray: ["hidden-to-tray"] }));
    for (let i = 1; i <= 51; i++) await notify_once("goal", `g${i}`, "T", "B");
    const ledger = read_notification_ledger();
    expect(ledger.goal).toHaveLength(50);
    expect(ledger.goal?.[0]).toBe("g2");
    expect(ledger.tray).toEqual(["hidden-to-tray"]);
  });

  it("serialises overlapping calls: no notice twice, no key lost", async () => {
    const shell = fake_shell();
    const answers = await Promise.all([
      notify_once("focus", "f1", "T", "B"),
      notify_once("focus", "f1", "T", "B"),
      notify_once("goal", "g1", "T", "B"),
      notify_once("update", "2.0.0", "T", "B"),
    ]);
    expect(answers).toEqual([true, false, true, true]);
    expect(shell.shown).toHaveLength(3);
    expect(stored_ledger()).toEqual({ focus: ["f1"], goal: ["g1"], update: ["2.0.0"] });
  });

  it.each([
    ["not JSON", "{oops", {}],
    ["an array", '["focus"]', {}],
    ["null", "null", {}],
    ["a text", '"x"', {}],
    ["a number among the keys", '{"goal":["a",1],"focus":["f"],"other":["x"]}', { focus: ["f"] }],
    ["a category that is not a list", '{"tray":"hidden-to-tray","update":["1.2.0"]}', { update: ["1.2.0"] }],
  ])("reads a ledger holding %s as only its sound categories", async (_name, text, expected) => {
    localStorage.setItem(STORAGE_KEYS.notified, text);
    expect(read_notification_ledger()).toEqual(expected);
  });

  it("rewrites a damaged ledger in good form at the next shown notice", async () => {
    fake_shell();
    localStorage.setItem(STORAGE_KEYS.notified, '{"goal":["a",1],"focus":["f"],"other":["x"]}');
    expect(await notify_once("goal", "a", "T", "B")).toBe(true);
    expect(stored_ledger()).toEqual({ focus: ["f"], goal: ["a"] });
  });
});

describe("the Settings switch", () => {
  it.each([
    ["granted already", { granted: true }, true, null, []],
    ["granted when asked", { granted: false, answer: "granted" as const }, true, null, ["request_permission"]],
    [
      "denied when asked",
      { granted: false, answer: "denied" as const },
      false,
      "Notifications are blocked in system settings.",
      ["request_permission"],
    ],
    ["the extension failing", { fail: true }, false, "Notifications are blocked in system settings.", []],
  ])("turned on with permission %s", async (_name, over, on, error, requests) => {
    const shell = fake_shell(over);
    localStorage.removeItem(STORAGE_KEYS.notifications);
    const seen: boolean[] = [];
    const errors: string[] = [];
    await change_notifications_enabled(true, (v) => seen.push(v), (m) => errors.push(m));
    expect(seen).toEqual([on]);
    expect(localStorage.getItem(STORAGE_KEYS.notifications)).toBe(String(on));
    expect(errors).toEqual(error ? [error] : []);
    expect(shell.calls.filter((c) => c.endsWith("request_permission")).map((c) => c.split("|")[1])).toEqual(requests);
  });

  it("turned off stores false without asking anything", async () => {
    const shell = fake_shell();
    const seen: boolean[] = [];
    await change_notifications_enabled(false, (v) => seen.push(v), () => {});
    expect([seen, localStorage.getItem(STORAGE_KEYS.notifications), shell.calls]).toEqual([[false], "false", []]);
  });
});

describe("the once-only notices", () => {
  it("shows the hidden-to-tray notice once, retrying while switched off", async () => {
    const shell = fake_shell();
    localStorage.setItem(STORAGE_KEYS.notifications, "false");
    expect(await notify_hidden_to_tray()).toBe(false);
    localStorage.setItem(STORAGE_KEYS.notifications, "true");
    expect(await notify_hidden_to_tray()).toBe(true);
    expect(await notify_hidden_to_tray()).toBe(false);
    expect(shell.shown).toEqual([
      {
        title: "Still running",
        body: "Kelvara Time is in the system tray and still recording. Quit it from the tray menu.",
      },
    ]);
  });

  it.each([
    [1, "1 minute is up — end it when you're ready."],
    [25, "25 minutes are up — end it when you're ready."],
  ])("says %i minute(s) in the focus notice", (n, text) => {
    expect(focus_complete_body(n)).toBe(text);
  });

  it("announces each update version once", async () => {
    const shell = fake_shell();
    for (const v of ["1.4.0", "1.4.0", "1.5.0", "1.4.0"]) await notify_update_available(v);
    expect(shell.shown).toEqual([
      { title: "Update available", body: "Kelvara Time 1.4.0 is ready to install from the footer." },
      { title: "Update available", body: "Kelvara Time 1.5.0 is ready to install from the footer." },
    ]);
  });

  it("raises the focus notice within 30 s after the planned length, once, and none without a length", async () => {
    vi.useFakeTimers({ now: Date.parse("2026-03-01T10:00:00Z") });
    const shell = fake_shell();
    const startedAt = "2026-03-01T10:00:00Z";
    const stop_unplanned = check_focus_complete({ id: "u", startedAt, plannedMinutes: null });
    const stop = check_focus_complete({ id: "f1", startedAt, plannedMinutes: 25 });
    await vi.advanceTimersByTimeAsync(25 * 60_000 - 1_000);
    expect(shell.shown).toEqual([]);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(shell.shown).toEqual([
      { title: "Focus session complete", body: "25 minutes are up — end it when you're ready." },
    ]);
    await vi.advanceTimersByTimeAsync(10 * 60_000);
    expect(shell.shown).toHaveLength(1);
    stop();
    stop_unplanned();
  });
});

describe("the root's notices", () => {
  it("listens for hides while mounted, and drops a registration that answers after unmount", async () => {
    const shell = fake_shell();
    const handlers = new Set<EventHandler>();
    let answer: () => void = () => {};
    set_transport({
      invoke: async (command, args) => {
        if (command === "plugin:notification|is_permission_granted") return true;
        if (command === "plugin:notification|notify") shell.shown.push((args as { options: { title: string } }).options);
        return null;
      },
      listen: (_event, handler) =>
        new Promise((resolve) => {
          answer = () => {
            handlers.add(handler);
            resolve(() => handlers.delete(handler));
          };
        }),
    });
    const idle = { status: "idle" };
    const early = renderHook(() => use_once_only_notices(null, idle));
    early.unmount();
    answer();
    await vi.waitFor(() => expect(handlers.size).toBe(0));

    const mounted = renderHook(() => use_once_only_notices(null, idle));
    answer();
    await vi.waitFor(() => expect(handlers.size).toBe(1));
    for (const h of handlers) h(null);
    await vi.waitFor(() => expect(shell.shown.map((n) => n.title)).toEqual(["Still running"]));
    mounted.unmount();
    expect(handlers.size).toBe(0);
  });

  it("announces an update when the state turns available", async () => {
    const shell = fake_shell();
    const { rerender, unmount } = renderHook(({ update }) => use_once_only_notices(null, update), {
      initialProps: { update: { status: "idle" } as { status: string; version?: string } },
    });
    rerender({ update: { status: "available", version: "2.1.0" } });
    await vi.waitFor(() => expect(shell.shown.map((n) => n.title)).toEqual(["Update available"]));
    unmount();
  });
});
