// @vitest-environment node
// Every server record the page reads is read at the boundary: a field of the
// wrong type is refused with a text naming it, or takes the record's fallback.
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { fetch_account, read_account } from "./account";
import { fetch_goal_progress, read_goal_progress } from "./goals";
import { fetch_pulse, local_date_text, read_daily_entry, read_hour } from "./pulse";
import { start_test_sync_server, type TestSyncServer } from "../../../testing/test_sync_server.mjs";
import { read_project } from "./timer_sync";

const refused = (reader: (v: unknown) => unknown, value: unknown): string => {
  try {
    reader(value);
  } catch (error) {
    return (error as Error).message;
  }
  return "read";
};

describe("read_account", () => {
  it.each([
    ["a whole account", { name: "Ann", email: "a@x.io", timezone: "UTC" }, { name: "Ann", email: "a@x.io", timezone: "UTC" }],
    ["a name that is a number falls back to none", { name: 42, email: "a@x.io", timezone: "UTC" }, { name: null, email: "a@x.io", timezone: "UTC" }],
    ["a name that is a list", { name: ["A"], email: "a@x.io" }, { name: null, email: "a@x.io", timezone: "" }],
    ["a zone that is an object is unknown", { email: "a@x.io", timezone: {} }, { name: null, email: "a@x.io", timezone: "" }],
  ])("%s", (_, value, account) => {
    expect(read_account(value)).toEqual(account);
  });

  it.each([
    [{ name: "Ann", email: 7 }, 'The server\'s account has a "email" that is not text.'],
    [{ name: "Ann" }, 'The server\'s account has a "email" that is not text.'],
    ["Ann", "The server's account is not a record."],
    [[], "The server's account is not a record."],
  ])("refuses %j", (value, message) => {
    expect(refused(read_account, value)).toBe(message);
  });
});

describe("read_project", () => {
  it("takes the optional fields as missing", () => {
    expect(read_project({ id: "p1", name: "Write" })).toEqual({ id: "p1", name: "Write", color: null, archived: false, createdAt: null });
  });

  it.each([
    [{ id: 1, name: "Write" }, '"id"'],
    [{ id: "p1", name: null }, '"name"'],
    [{ id: "p1", name: "Write", color: 3 }, '"color"'],
    [{ id: "p1", name: "Write", archived: "no" }, '"archived"'],
    [{ id: "p1", name: "Write", createdAt: {} }, '"createdAt"'],
  ])("refuses %j, naming the field", (value, field) => {
    expect(refused(read_project, value)).toContain(field);
  });
});

describe("read_goal_progress", () => {
  const goal = {
    id: "g1", active: true, status: "hit", metric: "category", metricKey: "Deep work",
    comparator: "gte", target: 7200, actual: 7300, period: "day", periodStart: "2026-03-01",
  };
  it("reads a goal, a missing metric key as none", () => {
    const { metricKey: _, ...rest } = goal;
    expect(read_goal_progress(rest)).toEqual({ ...rest, metricKey: null });
  });
  it.each([
    ["metricKey", { b: "<b>bold</b>" }],
    ["target", "7200"],
    ["actual", null],
    ["status", 1],
    ["active", "yes"],
  ])("refuses a %s of %j", (key, value) => {
    expect(refused(read_goal_progress, { ...goal, [key]: value })).toContain(`"${key}"`);
  });
});

describe("read_daily_entry and read_hour", () => {
  it.each([
    [{ date: "2026-03-01", pulse: 60, total: 100, uncategorized: 40 }, { date: "2026-03-01", pulse: 60, totalSeconds: 100, scoredSeconds: 60, uncategorizedSeconds: 40 }],
    [{ date: "2026-03-01", pulse: 60 }, { date: "2026-03-01", pulse: 60, totalSeconds: 0, scoredSeconds: 0, uncategorizedSeconds: 0 }],
  ])("reads %j", (value, entry) => {
    expect(read_daily_entry(value)).toEqual(entry);
  });
  it.each([
    [{ date: "2026-03-01", pulse: "high" }, '"pulse"'],
    [{ date: "2026-03-01", pulse: 60, total: "7200" }, '"total"'],
    [{ date: "2026-03-01", pulse: Number.NaN }, '"pulse"'],
  ])("refuses %j", (value, field) => {
    expect(refused(read_daily_entry, value)).toContain(field);
  });
  it.each([
    [{ hour: 9, scoredSeconds: 60, pulse: 70 }, { hour: 9, pulse: 70 }],
    [{ hour: 9, scoredSeconds: 60, pulse: "70" }, { hour: 9, pulse: null }],
    [{ hour: "9", scoredSeconds: 60, pulse: 70 }, null],
    [null, null],
  ])("reads the hour %j", (value, hour) => {
    expect(read_hour(value)).toEqual(hour);
  });
});

describe("against the test sync server", () => {
  let server: TestSyncServer;
  let settings: { apiUrl: string; token: string; deviceId: string; deviceName: string; timezone: string };
  const today = local_date_text();

  beforeAll(async () => {
    server = await start_test_sync_server();
  });
  afterAll(() => server.close());
  beforeEach(async () => {
    await server.control("/reset", {});
    const seeded = await server.control("/seed", { users: [{ email: "ada@example.com", password: "correct horse" }] });
    settings = { apiUrl: server.url, token: seeded.users[0].token, deviceId: "", deviceName: "", timezone: "" };
  });

  it.each([
    ["a name that is a number", { user: { name: 42, email: "ada@example.com", timezone: "UTC" } }, { name: null, email: "ada@example.com", timezone: "UTC" }],
    ["an e-mail that is an object", { user: { name: "Ada", email: { a: 1 }, timezone: "UTC" } }, null],
    ["a user that is text", { user: "Ada" }, null],
  ])("reads /me with %s", async (_, body, account) => {
    await server.control("/faults", { path: "/api/v1/me", status: 200, body });
    expect(await fetch_account(settings)).toEqual(account);
  });

  it("refuses a daily summary whose Pulse is not a number, with a text to show", async () => {
    await server.control("/faults", { path: "/api/v1/stats/daily", status: 200, body: { days: [{ date: today, pulse: "62" }] } });
    await expect(fetch_pulse(settings)).rejects.toThrow(
      'The server\'s daily summary has a "pulse" that is not a number. Today\'s Pulse is not shown; this device\'s own numbers are.',
    );
  });

  it("keeps the goals that read and drops the one that does not", async () => {
    const good = { id: "g1", active: true, status: "hit", metric: "pulse", comparator: "gte", target: 60, actual: 70, period: "day", periodStart: today };
    await server.control("/faults", { path: "/api/v1/goals/progress", status: 200, body: { goals: [{ ...good, id: 5 }, good] } });
    expect((await fetch_goal_progress(settings)).goals).toEqual([{ ...good, metricKey: null }]);
  });
});
