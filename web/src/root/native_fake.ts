// The native side as the root's tests see it: one answer per command,
// replaceable per test; every call and every listen is recorded in order.
import { cleanup } from "@testing-library/react";
import { afterEach, beforeEach, vi } from "vitest";
import { set_transport } from "../lib/native/bridge";
import type { TodaySummary } from "../lib/native/records";
import { STORAGE_KEYS } from "../lib/page/storage";
import { local_date_text } from "../lib/sync/pulse";

export type Answer = (args: Record<string, unknown>) => unknown;

export const summary = (queued: number): TodaySummary => ({
  date: local_date_text(),
  activeSeconds: 60,
  topApps: [],
  appCount: 1,
  hours: Array(24).fill(0),
  currentSlot: 0,
  queued,
});

/** What a first start past the first-run screen answers, signed out and idle. */
function default_answers(): Record<string, Answer> {
  return {
    get_tracking_status: () => true,
    list_activity: () => [],
    get_today_summary: () => summary(3),
    secrets_available: () => true,
    secret_store_state: () => "usable",
    secret_get: () => null,
    get_device_info: () => ({ name: "desk", os: "Linux", timezone: "UTC" }),
    get_privacy_status: () => ({ count: 0, refreshedAt: null }),
    get_tray_status: () => true,
    get_running_timer: () => null,
    list_time_entries: () => [],
    get_projects: () => [],
    get_focus_state: () => ({ session: null, warning: null, watching: false }),
    list_focus_sessions: () => [],
    get_focus_blocklist_cmd: () => [],
    update_tray: () => null,
    start_tracking: () => null,
    stop_tracking: () => null,
    "plugin:autostart|is_enabled": () => false,
  };
}

export interface NativeFake {
  answers: Record<string, Answer>;
  calls: Array<[string, Record<string, unknown>]>;
  /** the calls of one command, in order */
  called(command: string): Array<[string, Record<string, unknown>]>;
  /** sends a native event to the page's listeners of it */
  emit(event: string, payload: unknown): void;
}

/** Installs a fresh fake as the bridge's transport, with local storage past the first-run screen. */
export function install_native_fake(): NativeFake {
  localStorage.clear();
  localStorage.setItem(STORAGE_KEYS.firstRunSeen, "1");
  const listeners: Array<[string, (payload: unknown) => void]> = [];
  const fake: NativeFake = {
    answers: default_answers(),
    calls: [],
    called: (command) => fake.calls.filter(([c]) => c === command),
    emit: (event, payload) => listeners.filter(([e]) => e === event).forEach(([, handler]) => handler(payload)),
  };
  set_transport({
    invoke: async (command, args) => {
      fake.calls.push([command, args]);
      const answer = fake.answers[command];
      if (!answer) throw `no answer for ${command}`;
      return answer(args);
    },
    listen: async (event, handler) => {
      fake.calls.push([`listen ${event}`, {}]);
      const entry: [string, (payload: unknown) => void] = [event, handler];
      listeners.push(entry);
      return () => void listeners.splice(listeners.indexOf(entry), 1);
    },
  });
  return fake;
}

export function remove_native_fake(): void {
  set_transport(undefined);
  set_visibility("visible");
}

export function set_visibility(state: DocumentVisibilityState): void {
  Object.defineProperty(document, "visibilityState", { configurable: true, get: () => state });
}

/**
 * A fresh fake for each test of a file, removed after it with what the test
 * drew and any fake timers it set. The answer stands for the current test's fake.
 */
export function native_fake_for_each_test(): NativeFake {
  let current: NativeFake | undefined;
  beforeEach(() => {
    current = install_native_fake();
  });
  afterEach(() => {
    cleanup();
    vi.useRealTimers();
    remove_native_fake();
  });
  return new Proxy({} as NativeFake, {
    get(_, key) {
      if (!current) throw new Error("the native fake is there only inside a test");
      return current[key as keyof NativeFake];
    },
  });
}
