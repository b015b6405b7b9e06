import { describe, expect, it } from "vitest";
import { goal_duration_text, goal_notices, type GoalProgress } from "./goals";

function goal(over: Partial<GoalProgress> = {}): GoalProgress {
  return {
    id: "g1",
    active: true,
    status: "hit",
    metric: "pulse",
    metricKey: null,
    comparator: "lte",
    target: 40,
    actual: 38,
    period: "day",
    periodStart: "2026-03-01",
    ...over,
  };
}

describe("goal_duration_text", () => {
  it.each([
    [0, "0s"],
    [-5, "0s"],
    [45, "45s"],
    [59.4, "59s"],
    [59.5, "1m"],
    [90, "2m"],
    [3600, "1h"],
    [5400, "1h 30m"],
    [7199, "2h"],
    [3629.9, "1h 1m"],
  ])("%d seconds read %j", (seconds, text) => {
    expect(goal_duration_text(seconds)).toBe(text);
  });
});

describe("goal_notices", () => {
  it("words hit and behind goals by metric, comparator and period", () => {
    const notices = goal_notices([
      goal(),
      goal({ id: "g2", metric: "seconds", metricKey: "K", comparator: "gte", target: 7200, actual: 5400, period: "week", status: "behind", periodStart: "2026-02-23" }),
      goal({ id: "g3", metric: "focus_seconds", metricKey: undefined, comparator: "x", target: 60, actual: 59.5 }),
    ]);
    expect(notices).toEqual([
      { key: "g1:2026-03-01:hit", title: "Goal hit", body: "Pulse ≤ 40 today — done at 38." },
      { key: "g2:2026-02-23:behind", title: "Goal behind pace", body: "K ≥ 2h this week is at 1h 30m." },
      { key: "g3:2026-03-01:hit", title: "Goal hit", body: "focus_seconds ≥ 1m today — done at 1m." },
    ]);
  });

  it.each([
    ["an inactive goal", goal({ active: false })],
    ["a goal whose active is not exactly true", goal({ active: "yes" as unknown as boolean })],
    ["another status", goal({ status: "on_track" })],
    ["an actual that is not a number", goal({ actual: null as unknown as number })],
    ["an actual given as text", goal({ actual: "38" as unknown as number })],
    ["a target that is not a number", goal({ target: undefined as unknown as number })],
  ])("gives no notice for %s", (_, g) => {
    expect(goal_notices([g])).toEqual([]);
  });
});
