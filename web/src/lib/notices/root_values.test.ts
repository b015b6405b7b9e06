import { describe, expect, it } from "vitest";
import type { PulseCache } from "../sync/pulse";
import {
  account_zone_note,
  same_zone,
  focus_planned_minutes,
  footer_text,
  kept_if_same,
  same_data,
  same_snapshot,
  seconds_since,
  session_expired_text,
  tray_snapshot,
} from "./root_values";
import { IDLE_UPDATE, type UpdateState } from "./updates";

it.each([
  ["25", 25],
  ["45 min", 45],
  ["  +30", 30],
  ["1e3", 1],
  ["480", 480],
  ["481", 480],
  ["99999999999999999999", 480],
  ["0", null],
  ["", null],
  ["abc", null],
  ["-5", null],
  ["1.9", 1],
])("the planned length typed as %j is %s", (text, minutes) => {
  expect(focus_planned_minutes(text)).toBe(minutes);
});

it.each([
  [0, 0],
  [999, 0],
  [1000, 1],
  [61_500, 61],
  [-5000, 0],
])("seconds_since a start %i ms ago is %i", (ago, seconds) => {
  expect(seconds_since(1_000_000 - ago, 1_000_000)).toBe(seconds);
});

it("seconds_since an unreadable time is 0", () => {
  expect(seconds_since(Number.NaN)).toBe(0);
});

describe("the tray snapshot", () => {
  const cache = { fetchedAt: "2026-05-04T10:00:00.000Z" } as PulseCache;
  const base = { pulse: null, cached: null, focusPlannedMinutes: null, lastSync: null, signedIn: false, registered: false };

  it.each([
    [61.5, 62],
    [61.4, 61],
    [70, 70],
    [null, null],
  ])("sends a Pulse of %s as the whole number %s", (pulse, sent) => {
    expect(tray_snapshot({ ...base, pulse }).pulse).toBe(sent);
  });

  it("carries the cache's fetch time, also of another day", () => {
    expect(tray_snapshot({ ...base, cached: cache }).pulseFetchedAt).toBe(cache.fetchedAt);
    expect(tray_snapshot(base).pulseFetchedAt).toBeNull();
  });

  it("compares by value", () => {
    const a = tray_snapshot({ ...base, pulse: 50.2, signedIn: true });
    expect(same_snapshot(a, tray_snapshot({ ...base, pulse: 49.9, signedIn: true }))).toBe(true);
    expect(same_snapshot(a, tray_snapshot({ ...base, pulse: 50.2, signedIn: true, registered: true }))).toBe(false);
    expect(same_snapshot(null, a)).toBe(false);
  });
});

describe("the footer line", () => {
  const now = new Date("2026-05-04T12:00:00Z");
  const four_min_ago = new Date(now.getTime() - 240_000).toISOString();
  const line = (update: UpdateState, dashboardMsg: string | null = null, autoSyncEnabled = true) =>
    footer_text({ update, dashboardMsg, lastSync: four_min_ago, queued: 12, autoSyncEnabled, now });

  it.each([
    [IDLE_UPDATE, "Synced 4 min ago · 12 queued · auto"],
    [{ status: "checking" }, "Synced 4 min ago · 12 queued · auto"],
    [{ status: "check-failed", message: "feed down" }, "Synced 4 min ago · 12 queued · auto"],
    [{ status: "downloading", percent: null }, "Downloading update…"],
    [{ status: "downloading", percent: 40 }, "Downloading update… 40%"],
    [{ status: "ready" }, "Update installed — restarting…"],
    [{ status: "error", message: "Update failed: signature" }, "Update failed: signature"],
    [
      { status: "installed", message: "Update installed — restart Kelvara Time to use the new version." },
      "Update installed — restart Kelvara Time to use the new version.",
    ],
  ] as Array<[UpdateState, string]>)("for %j", (update, text) => {
    expect(line(update)).toBe(text);
  });

  it("shows a dashboard failure instead of the sync line, and no auto without automatic sync", () => {
    expect(line(IDLE_UPDATE, "Could not open https://dash.example.")).toBe("Could not open https://dash.example.");
    expect(line({ status: "ready" }, "Could not open x.")).toBe("Update installed — restarting…");
    expect(line(IDLE_UPDATE, null, false)).toBe("Synced 4 min ago · 12 queued");
  });
});

it.each([
  [0, "the 0 blocks"],
  [1, "the 1 block waiting"],
  [7, "the 7 blocks"],
])("the expired-session banner with %i queued says %s", (queued, part) => {
  expect(session_expired_text(queued)).toContain(part);
});

it("notes differing zones only when account and device are both known", () => {
  const berlin = { timezone: "Europe/Berlin" };
  const kolkata = { timezone: "Asia/Kolkata" };
  expect(account_zone_note(null, kolkata)).toBeNull();
  expect(account_zone_note(berlin, null)).toBeNull();
  expect(account_zone_note(berlin, { ...berlin })).toBeNull();
  expect(account_zone_note(berlin, kolkata)).toBe(
    "Your account buckets days by Europe/Berlin; this computer is Asia/Kolkata. Set your account zone in the dashboard so Today lines up.",
  );
});

it.each([
  ["UTC", "Etc/UTC", true],
  ["Etc/UCT", "Zulu", true],
  ["Europe/Berlin", "Europe/Berlin", true],
  ["Europe/Berlin", "Asia/Kolkata", false],
  ["Nowhere/First", "Nowhere/Second", false],
])("%s and %s are one zone: %s", (a, b, same) => {
  expect(same_zone(a, b)).toBe(same);
});

it("says nothing of zones that are one zone spelled two ways", () => {
  expect(account_zone_note({ timezone: "UTC" }, { timezone: "Etc/UTC" })).toBeNull();
});

describe("an unchanged poll answer", () => {
  const block = { id: "b1", appName: "Editor", startTime: "2026-05-04T10:00:00Z", endTime: null, synced: false };
  it.each([
    ["equal records", block, { ...block }, true],
    ["a field that differs", block, { ...block, synced: true }, false],
    ["null against a value", block, { ...block, endTime: "2026-05-04T10:05:00Z" }, false],
    ["a field more", block, { ...block, extra: 1 }, false],
    ["a field missing against one set to undefined", { a: 1 }, { b: undefined, a: 1 }, false],
    ["equal lists", [block, block], [{ ...block }, { ...block }], true],
    ["lists of other lengths", [block], [block, block], false],
    ["a list against a record with its indexes", ["x"], { 0: "x" }, false],
    ["null and null", null, null, true],
    ["null against a record", null, {}, false],
    ["0 against false", 0, false, false],
  ])("%s", (_what, a, b, same) => {
    expect(same_data(a, b)).toBe(same);
  });

  it("keeps the value in place when the answer holds the same data", () => {
    const current = [{ ...block }];
    expect(kept_if_same([{ ...block }])(current)).toBe(current);
    const changed = [{ ...block, synced: true }];
    expect(kept_if_same(changed)(current)).toBe(changed);
  });
});
