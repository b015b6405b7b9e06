import { describe, expect, it } from "vitest";
import ruleCasesText from "../../../../tests/rule_cases.json?raw";
import {
  MAX_REFUSED_BEFORE_ANY_ACCEPTED,
  may_upload_block,
  privacy_rule_matches,
  refused_upload,
  sanitize_upload_text,
  send_page,
  split_page,
  upload_body,
  type UploadAnswer,
} from "./activity_sync";
import { SessionExpiredError } from "./server";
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

describe("refused_upload", () => {
  // A refusal about what was sent splits the page; anything about the session,
  // the timing or the server fails the run, in the server's words, never raw JSON.
  it.each([
    [422, "", '{"code":"VALIDATION","message":"Bad log."}', { kind: "refused", message: "Bad log." }],
    [400, "Bad Request", "", { kind: "refused", message: "Bad Request" }],
    [404, "", '{"code":"UNKNOWN"}', { kind: "refused", message: '{"code":"UNKNOWN"}' }],
    [413, "Payload Too Large", '{"message":"Too big."}', { kind: "too-large", message: "Too big." }],
    [413, "", "", { kind: "too-large", message: "Request failed (413)." }],
  ])("%d %j %j refuses the blocks", (status, statusText, body, answer) => {
    expect(refused_upload(status, statusText, body)).toEqual(answer);
  });

  it.each([
    [408, '{"message":"Slow down."}', "Slow down."],
    [429, "", "Request failed (429)."],
    [500, '{"code":"INTERNAL","message":"The server failed."}', "The server failed."],
    [503, "<html>down</html>", "<html>down</html>"],
    [302, "", "Request failed (302)."],
  ])("%d %j fails the run with %j", (status, body, message) => {
    expect(() => refused_upload(status, "", body)).toThrow(new Error(message));
  });

  it.each([401, 403])("%d fails the run with the session error", (status) => {
    expect(() => refused_upload(status, "", '{"code":"TOKEN_EXPIRED"}')).toThrow(SessionExpiredError);
  });
});

describe("send_page", () => {
  const page = (n: number, from = 0) => Array.from({ length: n }, (_, i) => block({ id: `b${from + i}` }));

  /** A strict server: refuses whole any request holding a refused id, and answers 413 over `max` blocks. */
  function server(refused: Record<string, string>, max = Infinity, { check = () => {} } = {}) {
    const requests: string[][] = [];
    const accepted: string[] = [];
    const sender = {
      post: async (blocks: readonly ActivityBlock[]): Promise<UploadAnswer> => {
        requests.push(blocks.map((b) => b.id));
        if (blocks.length > max) return { kind: "too-large", message: "Too large." };
        const bad = blocks.find((b) => refused[b.id] !== undefined);
        return bad ? { kind: "refused", message: refused[bad.id]! } : { kind: "accepted", excluded: null };
      },
      accepted: async (blocks: readonly ActivityBlock[]) => void accepted.push(...blocks.map((b) => b.id)),
      check,
    };
    return { sender, requests, accepted, state: { size: 2000, acceptedAny: false } };
  }

  it.each([
    ["the first block", ["b0"]],
    ["a block in the middle", ["b1234"]],
    ["the last block", ["b1999"]],
    ["two blocks in different halves", ["b3", "b1500"]],
    ["two neighbours", ["b700", "b701"]],
  ])("finds %s refused among 2,000 in a few requests, and sends every other block once", async (_, bad) => {
    const s = server(Object.fromEntries(bad.map((id) => [id, `No ${id}.`])));
    const refused = await send_page(page(2000), s.sender, s.state);
    expect(refused.map((r) => [r.block.id, r.message])).toEqual(bad.map((id) => [id, `No ${id}.`]));
    expect(s.accepted.sort()).toEqual(page(2000).map((b) => b.id).filter((id) => !bad.includes(id)).sort());
    expect(new Set(s.accepted).size).toBe(s.accepted.length);
    expect(s.requests.length).toBeLessThanOrEqual(bad.length * 2 * Math.ceil(Math.log2(2000)) + 1);
  });

  it("sends smaller requests after a 413, for the rest of the run too, and refuses a block too large alone", async () => {
    const s = server({}, 300);
    expect(await send_page(page(2000), s.sender, s.state)).toEqual([]);
    expect(s.accepted).toHaveLength(2000);
    expect(s.state.size).toBeLessThanOrEqual(300);
    const sizes = s.requests.map((r) => r.length);
    expect(sizes.filter((n) => n > 300)).toEqual([2000, 1000, 500]);
    const before = s.requests.length;
    await send_page(page(600, 2000), s.sender, s.state);
    expect(s.requests.slice(before).every((r) => r.length <= 300)).toBe(true);

    const alone = server({}, 0);
    alone.state.acceptedAny = true;
    const refused = await send_page(page(1), alone.sender, alone.state);
    expect(refused.map((r) => r.message)).toEqual(["Too large."]);
  });

  it("takes a server that refuses every block alone for one refusing the request: the run fails, nothing is refused", async () => {
    const everything = Object.fromEntries(page(50).map((b) => [b.id, "Unknown device."]));
    const s = server(everything);
    await expect(send_page(page(50), s.sender, s.state)).rejects.toThrow("Unknown device.");
    expect(s.requests.filter((r) => r.length === 1)).toHaveLength(MAX_REFUSED_BEFORE_ANY_ACCEPTED + 1);
    expect(s.accepted).toEqual([]);
    // Once something of the run went up, a block refused alone is the block's own.
    const later = server({ b0: "Bad." });
    later.state.acceptedAny = true;
    expect((await send_page(page(1), later.sender, later.state)).map((r) => r.block.id)).toEqual(["b0"]);
  });

  it("sends nothing more once its session has ended", async () => {
    let ended = false;
    const s = server({ b10: "Bad." }, Infinity, {
      check: () => {
        if (ended) throw new Error("ended");
      },
    });
    const post = s.sender.post;
    s.sender.post = async (blocks) => {
      const answer = await post(blocks);
      ended = s.requests.length === 2; // the sign-out comes while the second request is out
      return answer;
    };
    await expect(send_page(page(2000), s.sender, s.state)).rejects.toThrow("ended");
    expect(s.requests).toHaveLength(2);
  });
});
