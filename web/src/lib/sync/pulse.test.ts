import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import {
  fetch_pulse,
  hour_pulse_for_day,
  load_pulse_cache,
  local_date_text,
  pulse_age_note,
  pulse_color,
  pulse_for_day,
  sync_age_text,
  type PulseCache,
} from "./pulse";
import { STORAGE_KEYS } from "../page/storage";
import { start_test_sync_server, type TestSyncServer } from "../../../testing/test_sync_server.mjs";

const CACHE: PulseCache = {
  date: "2026-05-04",
  pulse: 61.5,
  totalSeconds: 3600,
  scoredSeconds: 3000,
  uncategorizedSeconds: 600,
  hourPulse: [null, 40],
  fetchedAt: "2026-05-04T10:00:00.000Z",
};

describe("the Pulse of a day", () => {
  it.each([
    ["no cache", null, "2026-05-04", null, []],
    ["the cache's day", CACHE, "2026-05-04", 61.5, [null, 40]],
    ["another day", CACHE, "2026-05-05", null, []],
    ["no scored time", { ...CACHE, scoredSeconds: 0 }, "2026-05-04", null, [null, 40]],
    ["a pulse that is no number", { ...CACHE, pulse: "61" as unknown as number }, "2026-05-04", null, [null, 40]],
    ["a pulse that is not finite", { ...CACHE, pulse: Number.NaN }, "2026-05-04", null, [null, 40]],
  ])("with %s", (_, cache, date, pulse, hours) => {
    expect(pulse_for_day(cache, date)).toBe(pulse);
    expect(hour_pulse_for_day(cache, date)).toEqual(hours);
  });
});

describe("the stored cache", () => {
  beforeEach(() => localStorage.clear());

  it.each([
    ["nothing", null],
    ["not JSON", "{"],
    ["a list", "[]"],
    ["no date", '{"pulse":50}'],
    ["a pulse that is no number", '{"date":"2026-05-04","pulse":"50"}'],
  ])("reads %s as no cache", (_, text) => {
    if (text !== null) localStorage.setItem(STORAGE_KEYS.today, text);
    expect(load_pulse_cache()).toBeNull();
  });

  it("fills what is missing", () => {
    localStorage.setItem(STORAGE_KEYS.today, '{"date":"2026-05-04","pulse":50,"totalSeconds":null,"hourPulse":{}}');
    expect(load_pulse_cache()).toEqual({
      date: "2026-05-04",
      pulse: 50,
      totalSeconds: 0,
      scoredSeconds: 0,
      uncategorizedSeconds: 0,
      hourPulse: [],
      fetchedAt: "",
    });
  });
});

describe("age texts", () => {
  const now = new Date("2026-05-04T12:00:00Z");
  const ago = (s: number) => new Date(now.getTime() - s * 1000).toISOString();
  it.each([
    [null, "Never synced", null],
    ["", "Never synced", null],
    ["yesterday-ish", "Never synced", null],
    [ago(-60), "Synced just now", null],
    [ago(59), "Synced just now", null],
    [ago(60), "Synced 1 min ago", null],
    [ago(299), "Synced 4 min ago", null],
    [ago(300), "Synced 5 min ago", "Pulse as of 5 min ago."],
    [ago(3599), "Synced 59 min ago", "Pulse as of 59 min ago."],
    [ago(3600), "Synced 1h ago", "Pulse as of 1h ago."],
    [ago(86399), "Synced 23h ago", "Pulse as of 23h ago."],
    [ago(86400), "Synced 1d ago", "Pulse as of 1d ago."],
  ])("%s", (time, syncText, note) => {
    expect(sync_age_text(time, now)).toBe(syncText);
    expect(pulse_age_note(time === null ? null : { ...CACHE, fetchedAt: time }, now)).toBe(note);
  });
});

it.each([
  [100, "var(--level-2)"],
  [75, "var(--level-2)"],
  [74.9, "var(--level-1)"],
  [56, "var(--level-1)"],
  [44, "var(--level-0)"],
  [43.99, "var(--level-neg1)"],
  [25, "var(--level-neg1)"],
  [24, "var(--level-neg2)"],
])("pulse_color(%s) is %s", (pulse, colour) => {
  expect(pulse_color(pulse)).toBe(colour);
});

it("local_date_text pads month and day", () => {
  expect(local_date_text(new Date(2026, 0, 5, 23, 59))).toBe("2026-01-05");
});

describe("fetch_pulse against the test sync server", () => {
  let server: TestSyncServer;
  let token: string;
  const today = local_date_text();
  const settings = () => ({ apiUrl: ` ${server.url}/ `, token: ` ${token} ` });

  beforeAll(async () => {
    server = await start_test_sync_server();
  });
  afterAll(() => server.close());
  beforeEach(async () => {
    localStorage.clear();
    await server.control("/reset", {});
    const seeded = await server.control("/seed", {
      users: [
        {
          email: "ada@example.com",
          password: "correct horse",
          daily: [{ date: today, pulse: 62.5, total: 7200, uncategorized: 1200 }],
          timeline: {
            [today]: [
              { hour: 9, scoredSeconds: 1800, pulse: 70 },
              { hour: 10, scoredSeconds: 0, pulse: 55 },
              { hour: 24, scoredSeconds: 60, pulse: 1 },
              { hour: -1, scoredSeconds: 60, pulse: 1 },
              { hour: 11, scoredSeconds: 60, pulse: 30 },
              { hour: 11, scoredSeconds: 60, pulse: 35 },
            ],
          },
        },
      ],
    });
    token = seeded.users[0].token;
  });

  it("reads today's entry and its hours, and stores them", async () => {
    const before = Date.now();
    const cache = await fetch_pulse(settings());
    const hours: Array<number | null> = Array(24).fill(null);
    hours[9] = 70;
    hours[11] = 35;
    expect(cache).toMatchObject({
      date: today,
      pulse: 62.5,
      totalSeconds: 7200,
      scoredSeconds: 6000,
      uncategorizedSeconds: 1200,
      hourPulse: hours,
    });
    expect(cache.fetchedAt).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    expect(Date.parse(cache.fetchedAt)).toBeGreaterThanOrEqual(before - 1000);
    expect(load_pulse_cache()).toEqual(cache);
    const { requests } = await server.control("/requests");
    expect(requests.map((r: { path: string }) => r.path).sort()).toEqual([
      `/api/v1/stats/daily?from=${today}&to=${today}`,
      `/api/v1/stats/timeline?from=${today}&to=${today}`,
    ]);
  });

  it("gives no Pulse for a day whose uncategorized time exceeds its total", async () => {
    await server.control("/seed", { users: [{ email: "ada@example.com", daily: [{ date: today, pulse: 80, total: 100, uncategorized: 150 }] }] });
    const cache = await fetch_pulse(settings());
    expect(cache.scoredSeconds).toBe(0);
    expect(pulse_for_day(cache, today)).toBeNull();
  });

  it.each([
    ["the daily status when both fail", [["/api/v1/stats/daily", { status: 500 }], ["/api/v1/stats/timeline", { status: 404 }]], "Could not read today's summary (500)."],
    ["the timeline status when only it fails", [["/api/v1/stats/timeline", { status: 404 }]], "Could not read today's summary (404)."],
    ["no day entry", [["/api/v1/stats/daily", { status: 200, body: { days: [{ date: "1999-01-01", pulse: 1 }] } }]], "No summary for today yet — sync this device's blocks and check back."],
    ["an unreadable daily body", [["/api/v1/stats/daily", { status: 200, body: "not json" }]], "No summary for today yet — sync this device's blocks and check back."],
    ["a dropped connection", [["/api/v1/stats/timeline", { drop: true }]], "Offline — showing what this device knows on its own."],
  ] as const)("fails with %s, keeping the stored cache", async (_, faults, text) => {
    localStorage.setItem(STORAGE_KEYS.today, JSON.stringify(CACHE));
    for (const [path, fault] of faults) await server.control("/faults", { path, ...fault });
    await expect(fetch_pulse(settings())).rejects.toThrow(text);
    expect(load_pulse_cache()).toEqual(CACHE);
  });

  it("accepts an unreadable timeline as 24 hours without Pulse", async () => {
    await server.control("/faults", { path: "/api/v1/stats/timeline", status: 200, body: "<html>" });
    expect((await fetch_pulse(settings())).hourPulse).toEqual(Array(24).fill(null));
  });

  it("asks nothing without an address or a token", async () => {
    await expect(fetch_pulse({ apiUrl: server.url, token: "  " })).rejects.toThrow("Sign in to see your Pulse.");
    await expect(fetch_pulse({ apiUrl: " / ", token: "t" })).rejects.toThrow("Sign in to see your Pulse.");
    expect((await server.control("/requests")).requests).toEqual([]);
  });
});
