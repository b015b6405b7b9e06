import { describe, expect, it } from "vitest";
import ruleCasesText from "../../../../tests/rule_cases.json?raw";
import {
  may_upload_block,
  privacy_rule_matches,
  refused_upload,
  sanitize_upload_text,
  split_page,
  upload_body,
  upload_queue,
  type UploadQueue,
} from "./activity_sync";
import { SessionExpiredError } from "./server";
import { block } from "./activity_block.fixture";
import { MAX_REQUESTS_PER_RUN, type PageSender, type UploadAnswer } from "./upload_refusals";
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
  // A refusal about what was sent splits the page; anything about the address,
  // the session, the timing or the server fails the run with every block
  // queued, in the server's words, never raw JSON.
  it.each([
    [422, "", '{"code":"VALIDATION","message":"Bad log."}', { kind: "refused", message: "Bad log." }],
    [400, "Bad Request", "", { kind: "refused", message: "Bad Request" }],
    [409, "Conflict", '{"code":"DUPLICATE","message":"Already stored."}', { kind: "refused", message: "Already stored." }],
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
    // An address not served says nothing about the blocks.
    [404, '{"code":"UNKNOWN"}', '{"code":"UNKNOWN"}'],
    [404, '{"code":"UNKNOWN_DEVICE","message":"This device is not registered."}', "This device is not registered."],
    [405, "", "Request failed (405)."],
    [410, '{"message":"Gone for good."}', "Gone for good."],
    // Nor does a status not known to be about them.
    [415, "", "Request failed (415)."],
    [451, '{"message":"Unavailable here."}', "Unavailable here."],
  ])("%d %j fails the run with %j", (status, body, message) => {
    expect(() => refused_upload(status, "", body)).toThrow(new Error(message));
  });

  it.each([401, 403])("%d fails the run with the session error", (status) => {
    expect(() => refused_upload(status, "", '{"code":"TOKEN_EXPIRED"}')).toThrow(SessionExpiredError);
  });
});

// A queue of blocks in memory, marked as the program's store marks them, and a
// strict server that refuses whole any request holding a block it refuses.
type Mark = "queued" | "synced" | "excluded" | "refused";

function fake_queue(n: number, { privateAt = [] as number[], privateFrom = Infinity } = {}) {
  const make = (i: number) =>
    block({
      id: `b${i}`,
      appName: privateAt.includes(i) || i >= privateFrom ? "Vault" : "Editor",
      startTime: new Date(Date.UTC(2026, 0, 1) + i * 60_000).toISOString(),
    });
  const blocks = Array.from({ length: n }, (_, i) => make(i));
  const marks = new Map<string, Mark>(blocks.map((b) => [b.id, "queued"]));
  /** a block recorded after the others, as the tracker adds one between runs */
  const add = () => {
    const b = make(blocks.length);
    blocks.push(b);
    marks.set(b.id, "queued");
  };
  const queued = () => blocks.filter((b) => marks.get(b.id) === "queued");
  const mark = (to: Mark) => async (ids: string[]) => {
    for (const id of ids) if (marks.get(id) === "queued") marks.set(id, to);
  };
  const queue: UploadQueue = {
    oldest: async (limit) => queued().slice(0, limit),
    newest: async (limit) => queued().reverse().slice(0, limit),
    mark_synced: mark("synced"),
    mark_excluded: mark("excluded"),
    mark_refused: mark("refused"),
  };
  const with_mark = (m: Mark) => blocks.filter((b) => marks.get(b.id) === m).map((b) => b.id);
  return { queue, marks, with_mark, add };
}

/**
 * `refuses` answers the server's words for a block it will not take, given how
 * many requests it accepted so far and the number of this request (from 1).
 */
function fake_server(refuses: (index: number, acceptedSoFar: number, request: number) => string | null) {
  const requests: string[][] = [];
  let acceptedSoFar = 0;
  const post = async (blocks: readonly ActivityBlock[]): Promise<UploadAnswer> => {
    requests.push(blocks.map((b) => b.id));
    for (const b of blocks) {
      const message = refuses(Number(b.id.slice(1)), acceptedSoFar, requests.length);
      if (message !== null) return { kind: "refused", message };
    }
    acceptedSoFar += 1;
    return { kind: "accepted", excluded: null };
  };
  const seen = () => new Set(requests.flat());
  return { post, requests, seen };
}

const ids = (from: number, to: number) => Array.from({ length: to - from }, (_, i) => `b${from + i}`);
const OLD = "Logs older than 60 days are not accepted.";
const DEVICE = "Unknown device.";
const TOO_LONG = "Title too long.";
const upload = (queue: UploadQueue, post: PageSender["post"], check = () => {}) =>
  upload_queue(queue, post, { rules: [rule("app", "vault")], check, countServerExcluded: true });

describe("upload_queue", () => {
  const refuse_below = (n: number) => (i: number) => (i < n ? OLD : null);
  const refuse_at = (...bad: number[]) => (i: number) => (bad.includes(i) ? `No b${i}.` : null);
  const refuse_all = () => DEVICE;

  // Blocks refused alone are set aside only after the server took something
  // later in the run; without that the run ends in the server's words and
  // they stay queued, whatever the queue's size and whatever went up before.
  it.each([
    // name, queue, server, set aside, stopped by, uploaded, most requests
    ["1 block, every block refused", 1, refuse_all, [], DEVICE, 0, 1],
    ["3 blocks, every block refused", 3, refuse_all, [], DEVICE, 0, 5],
    ["2,000 blocks, every block refused", 2000, refuse_all, [], DEVICE, 0, 20],
    ["3 blocks, the head refused", 3, refuse_at(0), ["b0"], null, 2, 6],
    // Its second refusal alone comes last: nothing accepted after it, so it stays queued.
    ["3 blocks, the middle refused", 3, refuse_at(1), [], "No b1.", 2, 6],
    ["3 blocks, the end refused", 3, refuse_at(2), [], "No b2.", 2, 4],
    ["2,000 blocks, one at the head refused", 2000, refuse_at(0), ["b0"], null, 1999, 24],
    ["2,000 blocks, one in the middle refused", 2000, refuse_at(1234), ["b1234"], null, 1999, 24],
    ["2,000 blocks, the last refused", 2000, refuse_at(1999), [], "No b1999.", 1999, 24],
    ["30 blocks, the 25 oldest refused", 30, refuse_below(25), ids(0, 25), null, 5, 2 * 25 + 24],
    ["2,000 blocks, the 13 oldest refused", 2000, refuse_below(13), ids(0, 13), null, 1987, 2 * 13 + 24],
    ["2,000 blocks, the 300 oldest refused", 2000, refuse_below(300), ids(0, 300), null, 1700, 2.4 * 300],
    ["2,000 blocks, the 5 newest refused", 2000, (i: number) => (i >= 1995 ? OLD : null), [], OLD, 1995, 30],
    ["4,000 blocks, everything refused after the first page", 4000, (_: number, taken: number) => (taken >= 1 ? DEVICE : null), [], DEVICE, 2000, 1 + 20],
    // One refused newest block is no evidence against the good ones before it.
    ["100 blocks, the 20 oldest too old and the newest refused on its own", 100, (i: number) => (i < 20 ? OLD : i === 99 ? TOO_LONG : null), ids(0, 20), TOO_LONG, 79, 2 * 20 + 24],
    // The newest blocks that may leave are all private: others are offered.
    ["2,164 blocks, the newest 64 private, every block refused", { n: 2164, privateFrom: 2100 }, refuse_all, [], DEVICE, 0, 20],
  ])("%s", async (_, size, refuses, setAside, stoppedBy, uploaded, most) => {
    const [n, privateFrom] = typeof size === "number" ? [size, Infinity] : [size.n, size.privateFrom];
    const q = fake_queue(n, { privateFrom });
    const server = fake_server(refuses);
    const counts = await upload(q.queue, server.post);
    expect(q.with_mark("refused")).toEqual(setAside);
    expect(counts.refused).toHaveLength(setAside.length);
    expect(counts.stoppedBy).toBe(stoppedBy);
    expect(counts.uploaded).toBe(uploaded);
    expect(q.with_mark("synced")).toHaveLength(uploaded);
    // every block the server refused is still queued unless set aside
    expect(q.with_mark("queued")).toHaveLength(n - uploaded - setAside.length);
    expect(server.requests.length).toBeLessThanOrEqual(most);
  });

  it("sends no block twice, and never a private one, also when it offers the newest block ahead of its turn", async () => {
    const q = fake_queue(2003, { privateAt: [2000, 2001, 2002] });
    const server = fake_server(refuse_below(40));
    const counts = await upload(q.queue, server.post);
    expect(q.with_mark("refused")).toEqual(ids(0, 40));
    expect(q.with_mark("excluded")).toEqual(ids(2000, 2003));
    expect(counts).toMatchObject({ uploaded: 1960, excludedLocally: 3, stoppedBy: null });
    const accepted = server.requests.filter((r) => !r.some((id) => Number(id.slice(1)) < 40)).flat();
    expect(new Set(accepted).size).toBe(accepted.length);
    expect([...server.seen()].filter((id) => Number(id.slice(1)) >= 2000)).toEqual([]);
    // The newest block that may leave went up ahead of its turn, after the first refusals.
    expect(server.requests.findIndex((r) => r.length === 1 && r[0] === "b1999")).toBeLessThan(server.requests.length / 2);
  });

  it("uploads every good block as a new newest block the server refuses comes at every run", async () => {
    // A clock a few minutes ahead of the server's: whatever ends now lies in
    // the server's future, so each run's newest block is refused, and the one
    // before it is taken once a newer block exists.
    const FUTURE = "End time lies in the future.";
    const q = fake_queue(100);
    let newest = 99;
    const server = fake_server((i) => (i < 20 ? OLD : i >= newest ? FUTURE : null));
    for (let run = 0; run < 10; run++) {
      if (run > 0) {
        q.add();
        newest += 1;
      }
      const before = server.requests.length;
      const counts = await upload(q.queue, server.post);
      expect(counts.stoppedBy).toBe(FUTURE);
      expect(server.requests.length - before).toBeLessThanOrEqual(run === 0 ? 2 * 20 + 24 : 3);
    }
    expect(q.with_mark("refused")).toEqual(ids(0, 20));
    expect(q.with_mark("synced")).toEqual(ids(20, 108));
    expect(q.with_mark("queued")).toEqual(["b108"]);
  });

  // A proxy answering every request with "Not Found" for a while (a restart, a
  // deploy) and then passing them on: no good block may be set aside.
  it.each(Array.from({ length: 33 }, (_, i) => i + 8))(
    "an outage over the first %d requests of a run sets nothing aside, and every block is up by the next run",
    async (outage) => {
      const q = fake_queue(2500);
      let over = false; // by the next run, however early this one ends
      const server = fake_server((_, __, request) => (!over && request <= outage ? "Not Found" : null));
      const first = await upload(q.queue, server.post);
      const firstRequests = server.requests.length;
      over = true;
      expect(first.refused).toEqual([]);
      expect(q.with_mark("refused")).toEqual([]);
      const second = await upload(q.queue, server.post);
      expect(second).toMatchObject({ refused: [], stoppedBy: null });
      expect(q.with_mark("synced")).toHaveLength(2500);
      // A probe ends the run 20 requests into a longer outage; a shorter one
      // leaves a few halvings and second offers to the requests after it.
      expect(firstRequests).toBeLessThanOrEqual(Math.min(outage, 20) + 17);
      expect(server.requests.length - firstRequests).toBeLessThanOrEqual(2);
    },
  );

  // A bigger request refused in passing only shows where to look: a block is
  // set aside on refusals of it sent alone, never on one inferred from its
  // neighbours going up.
  it.each([
    // name, queue, requests refused whole, blocks truly refused
    ["64 blocks, requests 1, 2 and 8 refused in passing", 64, [1, 2, 8], []],
    ["64 blocks, b50 refused, requests 2 and 8 refused in passing", 64, [2, 8], [50]],
    ["64 blocks, requests 1, 2, 8 and 9 refused in passing", 64, [1, 2, 8, 9], []],
    ["2,000 blocks, requests 1, 2 and 12 refused in passing", 2000, [1, 2, 12], []],
    ["2,000 blocks, b1234 refused, requests 9 and 13 refused in passing", 2000, [9, 13], [1234]],
  ])("%s: only the blocks truly refused are set aside", async (_, n, passing, bad) => {
    const q = fake_queue(n);
    const server = fake_server((i, __, request) => (passing.includes(request) ? "Not Found" : bad.includes(i) ? `No b${i}.` : null));
    const counts = await upload(q.queue, server.post);
    expect(q.with_mark("refused")).toEqual(bad.map((i) => `b${i}`));
    expect(counts.refused).toHaveLength(bad.length);
    expect(q.with_mark("queued")).toEqual([]);
  });

  it("works through a whole page of refused blocks over several runs, each bounded, each keeping what it found", async () => {
    const q = fake_queue(6000);
    const server = fake_server(refuse_below(2500));
    const runs: number[] = [];
    for (let run = 0; run < 20 && q.with_mark("queued").length > 0; run++) {
      const before = server.requests.length;
      const counts = await upload(q.queue, server.post);
      runs.push(server.requests.length - before);
      expect(counts.refused.length).toBeGreaterThan(0);
    }
    expect(q.with_mark("refused")).toEqual(ids(0, 2500));
    expect(q.with_mark("synced")).toHaveLength(3500);
    expect(Math.max(...runs)).toBeLessThanOrEqual(MAX_REQUESTS_PER_RUN);
    expect(server.requests.length).toBeLessThanOrEqual(2.5 * 2500 + 20 * runs.length);
    expect(runs.length).toBeGreaterThan(1);
  });

  it("ends at a sign-out with what it told apart marked and the rest queued", async () => {
    const q = fake_queue(2000);
    const server = fake_server(refuse_below(10));
    // The sign-out comes once the first refused blocks have been told apart.
    const check = () => {
      if (q.with_mark("synced").length > 0 && server.requests.length > 34) throw new Error("ended");
    };
    await expect(upload(q.queue, server.post, check)).rejects.toThrow("ended");
    const found = q.with_mark("refused");
    expect(found.length).toBeGreaterThan(0);
    expect(found).toEqual(ids(0, found.length));
    expect(server.requests).toHaveLength(35);
    expect(q.with_mark("queued").length).toBeGreaterThan(0);
  });

  it("fails on a server error with what it told apart marked", async () => {
    const q = fake_queue(2000);
    const inner = fake_server(refuse_below(10));
    const post = async (blocks: readonly ActivityBlock[]) => {
      if (inner.requests.length > 34) throw new Error("The server failed.");
      return inner.post(blocks);
    };
    await expect(upload(q.queue, post)).rejects.toThrow("The server failed.");
    expect(q.with_mark("refused").length).toBeGreaterThan(0);
  });
});
