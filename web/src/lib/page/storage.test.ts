import { afterEach, describe, expect, it, vi } from "vitest";
import {
  load_auto_sync_enabled,
  load_debug_mode,
  load_first_run_seen,
  load_last_sync,
  load_notifications_enabled,
  store_auto_sync_enabled,
  store_last_sync,
  store_sync_record_text,
  STORAGE_KEYS,
} from "./storage";

afterEach(() => localStorage.clear());

describe("stored switches read only their exact texts", () => {
  it.each([
    // [key, stored, first run seen, auto sync, notifications, debug mode]
    ["absent", null, false, true, false, false],
    ["on texts", "1|true|true|true", true, true, true, true],
    ["off texts", "0|false|false|false", false, false, false, false],
    ["other letter case", "1|False|TRUE|True", true, true, false, false],
    ["empty", "|||", false, true, false, false],
  ] as const)("%s", (_, stored, firstRun, autoSync, notifications, debug) => {
    if (stored !== null) {
      const [a, b, c, d] = stored.split("|");
      localStorage.setItem(STORAGE_KEYS.firstRunSeen, a);
      localStorage.setItem(STORAGE_KEYS.autoSync, b);
      localStorage.setItem(STORAGE_KEYS.notifications, c);
      localStorage.setItem(STORAGE_KEYS.debugMode, d);
    }
    expect([load_first_run_seen(), load_auto_sync_enabled(), load_notifications_enabled(), load_debug_mode()]).toEqual(
      [firstRun, autoSync, notifications, debug],
    );
  });
});

describe("storage that refuses access", () => {
  it("loads fallbacks, ignores failed stores, and fails only the sync record's write", () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new DOMException("denied", "SecurityError");
    });
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new DOMException("full", "QuotaExceededError");
    });
    expect([load_first_run_seen(), load_auto_sync_enabled(), load_notifications_enabled(), load_last_sync()]).toEqual([
      false,
      true,
      false,
      null,
    ]);
    expect(() => store_auto_sync_enabled(false)).not.toThrow();
    expect(() => store_last_sync()).not.toThrow();
    expect(() => store_sync_record_text("{}")).toThrow("full");
  });
});

it("stores the last sync as the current UTC time unless given one", () => {
  vi.useFakeTimers({ now: Date.parse("2026-05-04T10:11:12.345Z") });
  try {
    store_last_sync();
    expect(load_last_sync()).toBe("2026-05-04T10:11:12.345Z");
  } finally {
    vi.useRealTimers();
  }
});
