import { describe, expect, it } from "vitest";
import ruleCasesText from "../../../../tests/rule_cases.json?raw";
import { may_upload_block, privacy_rule_matches, sanitize_upload_text, split_page, upload_body } from "./activity_sync";
import type { ActivityBlock, PrivacyRule } from "../native/records";

interface RuleCase {
  type?: string;
  value: string;
  app: string;
  title: string;
  matches: boolean;
}

const ruleCases = (JSON.parse(ruleCasesText) as { cases: RuleCase[] }).cases.filter((c) => c.type !== undefined);

function rule(ruleType: string, matchValue: string, mode = "never_sync"): PrivacyRule {
  return { id: "r", userId: null, ruleType, matchValue, mode, createdAt: null };
}

function block(over: Partial<ActivityBlock> = {}): ActivityBlock {
  return {
    id: "6f1c1c2e-7a39-4d0b-9a55-0d2f0b3c8e11",
    appName: "Editor",
    windowTitle: "notes.txt",
    processName: "editor.exe",
    startTime: "2026-03-01T10:00:00+00:00",
    endTime: "2026-03-01T10:01:00+00:00",
    durationSeconds: 60,
    synced: false,
    excludedAt: null,
    ...over,
  };
}

describe("privacy_rule_matches", () => {
  it("agrees with the program's matcher on the shared table", () => {
    expect(ruleCases.length).toBeGreaterThan(20);
    const wrong = ruleCases.filter((c) => privacy_rule_matches(rule(c.type!, c.value), c.app, c.title) !== c.matches);
    expect(wrong).toEqual([]);
  });
});

describe("may_upload_block", () => {
  it.each([
    ["never_sync", "app", "editor", true],
    ["never_record", " APP ", "EDIT", true],
    ["Never_Sync", "app", "editor", false], // the mode is compared as stored
    ["never_sync ", "app", "editor", false],
    ["blur", "app", "editor", false],
    ["never_sync", "domain", "www.", false], // "www." alone would hold back the whole backlog
    ["never_sync", "domain", "NOTES", true],
  ])("mode %j type %j value %j holds the block back: %s", (mode, type, value, held) => {
    expect(may_upload_block([rule(type, value, mode)], block())).toBe(!held);
  });

  it("holds a block back when any one of several rules matches", () => {
    const rules = [rule("app", "slack"), rule("domain", "bank"), rule("app", "editor", "other")];
    expect(may_upload_block(rules, block())).toBe(true);
    expect(may_upload_block(rules, block({ windowTitle: "My Bank — login" }))).toBe(false);
    expect(may_upload_block(rules, block({ appName: "Slack" }))).toBe(false);
    expect(may_upload_block([], block())).toBe(true);
  });
});

describe("split_page", () => {
  // Every window of the shared table on one page, with two whose texts meet
  // across the page's joints only.
  const page = [
    ...ruleCases.map((c, i) => block({ id: `b${i}`, appName: c.app, windowTitle: c.title })),
    block({ id: "x1", appName: "xxab", windowTitle: "ΟΔΟΣ" }),
    block({ id: "x2", appName: "cdyy", windowTitle: "Σ tail" }),
  ];
  const rules = [
    ...ruleCases.map((c) => rule(c.type!, c.value)),
    rule("app", "ab\ncd"),
    rule("domain", "οδος\nσ"),
    rule("domain", "οδοσ"),
  ];

  it("holds back, rule by rule, exactly the blocks the rule matches one at a time", () => {
    const wrong: string[] = [];
    for (const r of rules) {
      const { send, held } = split_page([r], page);
      const expected = page.filter((b) => !may_upload_block([r], b)).map((b) => b.id);
      if (JSON.stringify(held.map((b) => b.id)) !== JSON.stringify(expected)) wrong.push(`${r.ruleType} ${JSON.stringify(r.matchValue)}`);
      expect(send.length + held.length).toBe(page.length);
    }
    expect(wrong).toEqual([]);
  });

  it("keeps the page's order on both sides", () => {
    const { send, held } = split_page([rule("app", "fox")], page);
    const index = (id: string) => page.findIndex((b) => b.id === id);
    for (const side of [send, held]) {
      const order = side.map((b) => index(b.id));
      expect(order).toEqual([...order].sort((a, b) => a - b));
    }
    expect(held.length).toBeGreaterThan(0);
  });
});

describe("sanitize_upload_text", () => {
  it.each([
    ["tab\tand\r\nbreak", "tabandbreak"],
    ["before\u0000after", "before"],
    ["\u0001\u001f\u007f", ""],
    ["  \u00a0\u3000 title \ufeff\u2003", "title"],
    ["c1 \u0085 and \u009f stay", "c1 \u0085 and \u009f stay"],
    ["\u0085 edge", "\u0085 edge"], // NEL is no blank here
    ["😀\u0007 face", "😀 face"],
    ["", ""],
  ])("%j is sent as %j", (raw, sent) => {
    expect(sanitize_upload_text(raw)).toBe(sent);
  });
});

describe("upload_body", () => {
  it("keeps ids, times and process names as stored, cleans names and titles, and leaves out a missing process", () => {
    const text = JSON.stringify(
      upload_body("dev-1", [
        block({ appName: " Editor\n", windowTitle: "a\tb" }),
        block({ id: "b2", processName: null, windowTitle: "\u0000" }),
      ]),
    );
    expect(text).toBe(
      '{"deviceId":"dev-1","schemaVersion":1,"logs":[' +
        '{"id":"6f1c1c2e-7a39-4d0b-9a55-0d2f0b3c8e11","appName":"Editor","windowTitle":"ab","processName":"editor.exe",' +
        '"startTime":"2026-03-01T10:00:00+00:00","endTime":"2026-03-01T10:01:00+00:00","duration":60},' +
        '{"id":"b2","appName":"Editor","windowTitle":"","startTime":"2026-03-01T10:00:00+00:00",' +
        '"endTime":"2026-03-01T10:01:00+00:00","duration":60}]}',
    );
  });
});
