import { afterEach, describe, expect, it, vi } from "vitest";
import {
  categorized_share,
  clock_after_minutes,
  counted,
  day_sentence,
  duration_text,
  entry_seconds,
  focus_note,
  format_duration,
  picked_project,
  project_label,
  quick_start_label,
  quick_start_sub,
  ribbon_scale,
  session_seconds,
  session_sub,
  shortcut_label,
  slot_height,
  slot_title,
  time_ms,
  timer_start_failure,
  timer_stop_failure,
  timer_stopped_text,
} from "./format";

describe("durations", () => {
  it.each([
    [0, "0:00", "0m"],
    [59, "0:59", "0m"],
    [60, "1:00", "1m"],
    [65, "1:05", "1m"],
    [754, "12:34", "12m"],
    [3599, "59:59", "59m"],
    [3600, "1:00:00", "1h 00m"],
    [3660, "1:01:00", "1h 01m"],
    [3725, "1:02:05", "1h 02m"],
    [86399, "23:59:59", "23h 59m"],
    [90000, "25:00:00", "25h 00m"],
    [-5, "0:00", "0m"],
    [59.9, "0:59", "0m"],
  ])("%s seconds: stopwatch %s, figure %s", (s, stopwatch, figure) => {
    expect(format_duration(s)).toBe(stopwatch);
    expect(duration_text(s)).toBe(figure);
  });
});

describe("stored lengths", () => {
  const start = "2026-12-16T10:00:00+00:00";
  it.each([
    ["a finished entry", "2026-12-16T10:01:05+00:00", 65],
    ["an end before its start", "2026-12-16T09:59:00+00:00", 0],
    ["half a second counts upward", "2026-12-16T10:00:59.5+00:00", 60],
    ["59.6 seconds", "2026-12-16T10:00:59.600000+00:00", 60],
    ["nine fraction digits", "2026-12-16T10:00:01.499999999+00:00", 1],
    ["another offset", "2026-12-16T11:00:10+01:00", 10],
    ["Z and a lower-case t", "2026-12-16t10:00:03z", 3],
    ["an end that is no time", "soon", 0],
  ])("%s", (_name, end, seconds) => {
    expect(entry_seconds({ startTime: start, endTime: end })).toBe(seconds);
    expect(session_seconds({ startedAt: start, endedAt: end })).toBe(seconds);
  });

  it("counts 0 while running and for an unreadable start", () => {
    expect(entry_seconds({ startTime: start, endTime: null })).toBe(0);
    expect(session_seconds({ startedAt: start, endedAt: null })).toBe(0);
    expect(entry_seconds({ startTime: "", endTime: start })).toBe(0);
    expect(time_ms("2026-12-16")).toBeNaN();
  });
});

it("labels an entry's project from the cache, and keeps a pick only while it is cached", () => {
  const projects = [{ id: "p1", name: "Client work" }];
  expect(["", "p1", "gone"].map((id) => picked_project(id, projects))).toEqual(["", "p1", ""]);
  expect(project_label(null, projects)).toBe("No project");
  expect(project_label("", projects)).toBe("No project");
  expect(project_label("p1", projects)).toBe("Client work");
  expect(project_label("gone", projects)).toBe("Project not cached");
});

it("counts nouns with a plain s unless exactly one", () => {
  expect([0, 1, 2].map((n) => counted(n, "rule"))).toEqual(["0 rules", "1 rule", "2 rules"]);
  expect(day_sentence(0, 0)).toBe("Nothing tracked yet today. Start tracking and this fills in as you work.");
  expect(day_sentence(3660, 1)).toBe("1h 01m across 1 app so far, recorded on this computer.");
  expect(day_sentence(3660, 4)).toBe("1h 01m across 4 apps so far, recorded on this computer.");
  expect(session_sub({ distractionCount: 1, plannedMinutes: 25 })).toBe("1 distraction · planned 25m");
  expect(session_sub({ distractionCount: 0, plannedMinutes: null })).toBe("0 distractions");
});

describe("timer status lines", () => {
  const stopped = { startTime: "2026-12-16T10:00:00+00:00", endTime: "2026-12-16T10:01:05+00:00" };
  it("says where a stopped entry went", () => {
    expect(timer_stopped_text(stopped, "")).toBe("Stopped after 1:05. Saved locally.");
    expect(timer_stopped_text(stopped, "dev-1")).toBe("Stopped after 1:05. Saved locally — sync to publish it.");
  });
  it("words the two state conflicts and passes other failures through", () => {
    expect(timer_start_failure("TIMER_ALREADY_RUNNING")).toBe("A timer is already running on this device.");
    expect(timer_stop_failure("NO_RUNNING_TIMER")).toBe("No timer was running.");
    expect(timer_start_failure("timer_already_running")).toBe("timer_already_running");
    expect(timer_stop_failure("database is locked")).toBe("database is locked");
  });
});

describe("today figures", () => {
  it.each([
    [{ totalSeconds: 7200, scoredSeconds: 5400 }, true, "75%"],
    [{ totalSeconds: 7200, scoredSeconds: 0 }, true, "0%"],
    [{ totalSeconds: 200, scoredSeconds: 1 }, true, "1%"], // 0.5 rounds up
    [{ totalSeconds: 7200, scoredSeconds: 5400 }, false, "—"],
    [{ totalSeconds: 0, scoredSeconds: 0 }, true, "—"],
    [null, false, "—"],
  ])("categorized share of %o (today: %s) is %s", (cached, today, text) => {
    expect(categorized_share(cached, today)).toBe(text);
  });

  it("sizes hour slots against the busiest hour", () => {
    const hours = [0, 3600, 1800, 30];
    const scale = ribbon_scale(hours);
    expect(hours.map((v) => slot_height(v, scale))).toEqual([2, 24, 12, 2]);
    expect(slot_height(375, 3600)).toBe(3); // 2.5 px rounds up
    expect(ribbon_scale([])).toBe(1);
    expect(ribbon_scale([0, 0])).toBe(1);
  });

  it("titles hour slots with their hour, time and Pulse", () => {
    expect(slot_title(7, 1800, null)).toBe("07:00 · 30m");
    expect(slot_title(13, 3660, 72)).toBe("13:00 · 1h 01m · Pulse 72");
    expect(slot_title(0, 0, undefined)).toBe("00:00 · 0m");
  });

  it("words the focus card", () => {
    const now = new Date(2026, 11, 16, 23, 30);
    expect(quick_start_sub(false, 0, null, now)).toBe("Nothing on your blocklist yet · open-ended");
    expect(quick_start_sub(false, 1, 45, now)).toBe("Soft-blocks 1 rule · ends about 00:15");
    expect(quick_start_sub(false, 3, null, now)).toBe("Soft-blocks 3 rules · open-ended");
    expect(quick_start_sub(true, 3, 45, now)).toBe("Open Focus to end it or see what has interrupted you.");
    expect(quick_start_label(true, true, 45)).toBe("Open");
    expect(quick_start_label(false, true, 45)).toBe("Starting…");
    expect(quick_start_label(false, false, 45)).toBe("45 min");
    expect(quick_start_label(false, false, null)).toBe("Start");
  });
});

describe("clock_after_minutes in a set time zone", () => {
  afterEach(() => {
    vi.unstubAllEnvs();
  });

  // Dates whose rules every zone data edition agrees on: the EU's last-Sunday
  // changes (since 1996) and the US's first-Sunday-of-November change (since 2007).
  it.each([
    ["UTC", "2026-12-16T23:30:00Z", 45, "00:15"],
    ["Asia/Tokyo", "2026-06-01T14:50:00Z", 20, "00:10"],
    // Berlin springs forward at 02:00 on 29 March 2026: 01:30 + 60 min reads 03:30.
    ["Europe/Berlin", "2026-03-29T00:30:00Z", 60, "03:30"],
    // New York falls back at 02:00 on 1 November 2026: 01:30 EDT + 60 min reads 01:30 EST.
    ["America/New_York", "2026-11-01T05:30:00Z", 60, "01:30"],
  ])("%s at %s plus %i minutes reads %s", (zone, at, minutes, clock) => {
    vi.stubEnv("TZ", zone);
    expect(clock_after_minutes(minutes, new Date(at))).toBe(clock);
  });
});

describe("focus texts", () => {
  const session = { plannedMinutes: 25 as number | null, distractionCount: 0, blocklist: [] as unknown[] };
  it.each([
    [session, 90, "23:30 left of 25m · 0 distractions · nothing blocklisted"],
    [session, 1500, "0:00 left of 25m · 0 distractions · nothing blocklisted"],
    [session, 1505, "0:05 over your 25m plan · 0 distractions · nothing blocklisted"],
    [{ ...session, distractionCount: 1, blocklist: [{}] }, 0, "25:00 left of 25m · 1 distraction · watching 1 rule"],
    [{ ...session, distractionCount: 3, blocklist: [{}, {}] }, 0, "25:00 left of 25m · 3 distractions · watching 2 rules"],
    [{ ...session, plannedMinutes: null }, 4000, "No planned length — runs until you end it. · 0 distractions · nothing blocklisted"],
  ])("note %#", (s, elapsed, text) => {
    expect(focus_note(s, elapsed)).toBe(text);
  });

  it.each([
    ["MacIntel", "⌘⇧F"],
    ["iPad", "⌘⇧F"],
    ["Linux x86_64", "Ctrl+Shift+F"],
    ["Win32", "Ctrl+Shift+F"],
  ])("shortcut on %s reads %s", (platform, label) => {
    expect(shortcut_label(platform)).toBe(label);
  });
});
