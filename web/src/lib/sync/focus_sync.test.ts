import { describe, expect, it } from "vitest";
import { clean_blocklist, focus_start_body, focus_stop_end } from "./focus_sync";
import type { FocusSession } from "../native/records";

function session(over: Partial<FocusSession> = {}): FocusSession {
  return {
    id: "0b9c7c1e-31a4-4c55-9f0e-2b8f6f1a9d10",
    startedAt: "2026-03-01T10:00:00Z",
    endedAt: "2026-03-01T10:25:00Z",
    plannedMinutes: 25,
    blocklist: [{ ruleType: "app", matchValue: "Slack" }],
    outcome: "completed",
    distractionCount: 2,
    deviceId: "dev-1",
    createdAt: "2026-03-01T10:00:00Z",
    synced: false,
    ...over,
  };
}

describe("clean_blocklist", () => {
  it("trims values, drops blank ones and keeps order and duplicates", () => {
    expect(
      clean_blocklist([
        { ruleType: "app", matchValue: "  Slack " },
        { ruleType: "domain", matchValue: "" },
        { ruleType: "domain", matchValue: " \t " },
        { ruleType: "domain", matchValue: "news.example" },
        { ruleType: "app", matchValue: "Slack" },
      ]),
    ).toEqual([
      { ruleType: "app", matchValue: "Slack" },
      { ruleType: "domain", matchValue: "news.example" },
      { ruleType: "app", matchValue: "Slack" },
    ]);
  });
});

describe("focus_start_body", () => {
  it.each([
    [session(), '{"id":"0b9c7c1e-31a4-4c55-9f0e-2b8f6f1a9d10","blocklist":[{"ruleType":"app","matchValue":"Slack"}],"plannedMinutes":25,"deviceId":"dev-1","startedAt":"2026-03-01T10:00:00Z"}'],
    [session({ blocklist: [], plannedMinutes: null, deviceId: null }), '{"id":"0b9c7c1e-31a4-4c55-9f0e-2b8f6f1a9d10","startedAt":"2026-03-01T10:00:00Z"}'],
  ])("sends the session's fields and its own start time", (s, text) => {
    expect(JSON.stringify(focus_start_body(s))).toBe(text);
  });
});

describe("focus_stop_end", () => {
  it.each([
    ["2026-03-01T10:25:00Z", "2026-03-01T10:25:00Z"],
    ["2026-03-01T10:00:00Z", null], // no length: the server ends it at its own clock
    [null, null],
  ])("end %j sends %j", (endedAt, sent) => {
    expect(focus_stop_end(session({ endedAt }))).toBe(sent);
  });
});
