// Goal progress from the test sync server, turned into notices.
import { beforeEach, expect, it } from "vitest";
import { requests_seen, reset_server, seed_user, settings_for, share_host } from "../../../testing/sync_fixture";
import { fetch_goal_progress, goal_notices } from "./goals";
import type { SyncSettings } from "./sync_settings";

const PROGRESS = "/api/v1/goals/progress";

let settings: SyncSettings;

const host = share_host();

beforeEach(async () => {
  await reset_server(host);
  const user = await seed_user(host, {
    goals: [
      { id: "g1", active: true, status: "hit", metric: "pulse", comparator: "lte", target: 40, actual: 38, period: "day", periodStart: "2026-03-01" },
      { id: "g2", active: true, status: "behind", metric: "seconds", metricKey: "Deep work", comparator: "gte", target: 7200, actual: 5400, period: "week", periodStart: "2026-02-23" },
      { id: "g3", active: true, status: "hit", metric: "seconds", comparator: "gte", target: 3600, actual: null, period: "day", periodStart: "2026-03-01" },
    ],
  });
  settings = settings_for(host, ` ${user.token} `);
});

it("fetches the goals with the trimmed token and words a notice for each judged one", async () => {
  const reply = await fetch_goal_progress(settings);
  expect((await requests_seen(host, PROGRESS))[0]!.headers.authorization).toBe(`Bearer ${settings.token.trim()}`);
  expect(goal_notices(reply.goals)).toEqual([
    { key: "g1:2026-03-01:hit", title: "Goal hit", body: "Pulse ≤ 40 today — done at 38." },
    { key: "g2:2026-02-23:behind", title: "Goal behind pace", body: "Deep work ≥ 2h this week is at 1h 30m." },
  ]);
});

it.each([
  ["goals that are null", { status: 200, body: { goals: null } }, "The server did not return goal progress."],
  ["no goals member", { status: 200, body: { other: [] } }, "The server did not return goal progress."],
  ["trailing garbage", { status: 200, body: '{"goals":[]} x' }, "The server did not return goal progress."],
  ["a refusal with a message", { status: 401, body: { code: "TOKEN_EXPIRED", message: "Expired." } }, "Expired."],
  ["a refusal without a message", { status: 500, body: { code: "X" } }, '{"code":"X"}'],
  ["a refusal with an empty body", { status: 503, body: "" }, "Service Unavailable"],
])("fails on %s", async (_, fault, message) => {
  await host.control("/faults", { path: PROGRESS, ...fault });
  await expect(fetch_goal_progress(settings)).rejects.toThrow(message);
});

it("answers an empty list without failing", async () => {
  await host.control("/faults", { path: PROGRESS, status: 200, body: { goals: [] } });
  expect(goal_notices((await fetch_goal_progress(settings)).goals)).toEqual([]);
});

it("asks nothing without a token", async () => {
  await host.control("/requests", undefined, "DELETE");
  await expect(fetch_goal_progress({ ...settings, token: "  " })).rejects.toThrow("Sign in to check goal progress.");
  expect(await requests_seen(host)).toEqual([]);
});
