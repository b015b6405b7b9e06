// The activity upload against the real program and the test sync server: blocks
// are stored in the program's database, listed and marked through its commands,
// matched against the rules it refreshed, and sent over the shell's web requests.
import { beforeEach, describe, expect, it } from "vitest";
import {
  block_marks,
  clear_local_records,
  insert_backlog,
  insert_blocks,
  requests_seen,
  reset_server,
  run_sql,
  seed_user,
  server_device,
  settings_for,
  type BlockRow,
  share_host,
} from "../../../testing/sync_fixture";
import { eventually } from "../../../testing/wait";
import { STORE_DID_NOT_ADVANCE, sync_activity } from "./activity_sync";
import { is_session_expired, SessionExpiredError } from "./server";
import type { SyncSettings } from "./sync_settings";

const SYNC = "/api/v1/activity/sync";
const RULES = [
  { id: "r1", ruleType: "app", matchValue: "vault", mode: "never_sync" },
  // "www." alone names no site: it must not hold back the whole backlog.
  { id: "r2", ruleType: "domain", matchValue: "www.", mode: "never_record" },
  // A mode that only looks like one that holds blocks back holds nothing.
  { id: "r3", ruleType: "domain", matchValue: "bank.example", mode: "Never_Sync" },
  { id: "r4", ruleType: " APP ", matchValue: "Diary", mode: "never_record" },
];

let settings: SyncSettings;

const host = share_host(async (h) => {
  // Only the rows a test stores: no block from the private desktop's windows.
  await h.invoke("stop_tracking");
});

beforeEach(async () => {
  await reset_server(host);
  await clear_local_records(host);
  const user = await seed_user(host, { rules: RULES });
  settings = settings_for(host, `  ${user.token} `, await server_device(host, user.token));
  await host.control("/requests", undefined, "DELETE");
});

let serial = 0;
const iso = (ms: number) => new Date(ms).toISOString().replace(".000Z", "+00:00");

// A block after every backlog block (those start in January).
function block(over: Partial<BlockRow> = {}): BlockRow {
  serial += 1;
  const start = Date.UTC(2026, 1, 1) + serial * 60_000;
  return {
    id: `00000000-0000-4000-9000-${String(serial).padStart(12, "0")}`,
    appName: "Editor",
    windowTitle: "notes.txt",
    processName: "editor",
    startTime: iso(start),
    endTime: iso(start + 30_000),
    durationSeconds: 30,
    ...over,
  };
}

interface SentLog {
  id: string;
  appName: string;
  windowTitle: string;
  processName?: string;
  duration: number;
}

async function sent_bodies(): Promise<Array<{ deviceId: string; schemaVersion: number; logs: SentLog[] }>> {
  return (await requests_seen(host, SYNC)).map((r) => JSON.parse(r.body));
}

describe("sync_activity", () => {
  it("holds back private blocks, sends the rest cleaned, and marks every block", async () => {
    const rows = [
      block({ appName: "Editor", windowTitle: "tab\there\r\nand there", processName: null }),
      block({ appName: "Vault — passwords", windowTitle: "x" }),
      block({ appName: "Browser", windowTitle: "www.news.example — today" }),
      block({ appName: "Browser", windowTitle: "Bank.example login" }),
      block({ appName: "My diary", windowTitle: "dear diary" }),
    ];
    await insert_blocks(host, rows);
    const result = await sync_activity(settings);

    expect(result).toMatchObject({ uploaded: 3, excludedLocally: 2, excludedByServer: 0, ruleRefreshError: null });
    expect(result.privacy.count).toBe(RULES.length);
    expect(await block_marks(host)).toEqual({ synced: 3, excluded: 2, open: 0 });

    const [request] = await requests_seen(host, SYNC);
    expect(request!.headers.authorization).toBe(`Bearer ${settings.token.trim()}`);
    expect(request!.headers["content-type"]).toBe("application/json");
    const [body] = await sent_bodies();
    expect(body).toMatchObject({ deviceId: settings.deviceId, schemaVersion: 1 });
    expect(Object.keys(body!)).toEqual(["deviceId", "schemaVersion", "logs"]);
    expect(body!.logs.map((l) => l.id)).toEqual([rows[0]!.id, rows[2]!.id, rows[3]!.id]);
    expect(body!.logs[0]).toEqual({
      id: rows[0]!.id,
      appName: "Editor",
      windowTitle: "tabhereand there",
      startTime: rows[0]!.startTime,
      endTime: rows[0]!.endTime,
      duration: 30,
    });
    expect(body!.logs[1]!.processName).toBe("editor");

    // Nothing is left to send: the next run lists an empty page and sends nothing.
    const again = await sync_activity(settings);
    expect(again).toMatchObject({ uploaded: 0, excludedLocally: 0 });
    expect(await requests_seen(host, SYNC)).toHaveLength(1);
  });

  it.each([
    [2000, [2000]],
    [2001, [2000, 1]],
    [1, [1]],
  ])("pages %d blocks into requests of %j", async (count, sizes) => {
    await insert_backlog(host, count);
    const result = await sync_activity(settings);
    expect(result.uploaded).toBe(count);
    expect((await sent_bodies()).map((b) => b.logs.length)).toEqual(sizes);
    expect(await block_marks(host)).toEqual({ synced: count, excluded: 0, open: 0 });
  });

  it("sends at most 50 pages in one run; the rest waits for the next", async () => {
    await insert_backlog(host, 50 * 2000 + 1);
    expect((await sync_activity(settings)).uploaded).toBe(100_000);
    expect(await requests_seen(host, SYNC)).toHaveLength(50);
    expect(await block_marks(host)).toEqual({ synced: 100_000, excluded: 0, open: 1 });
  });

  it("marks a page of private blocks excluded without sending it, and goes on to the next page", async () => {
    await insert_backlog(host, 2003, "2026-01-05T08:00:00", 1);
    await insert_blocks(host, [block()]);
    const result = await sync_activity(settings);
    expect(result).toMatchObject({ uploaded: 1, excludedLocally: 2003 });
    expect((await sent_bodies()).map((b) => b.logs.length)).toEqual([1]);
  });

  it("stops at the first page whose marks do not hold, instead of sending it again and again", async () => {
    await insert_backlog(host, 2000);
    // A store whose synced marks do not stick lists the same blocks again.
    await run_sql(
      host,
      "CREATE TRIGGER forget_synced AFTER UPDATE OF synced ON activity_blocks BEGIN UPDATE activity_blocks SET synced = 0 WHERE id = NEW.id; END;",
    );
    try {
      await expect(sync_activity(settings)).rejects.toThrow(STORE_DID_NOT_ADVANCE);
    } finally {
      await run_sql(host, "DROP TRIGGER forget_synced;");
    }
    expect(await requests_seen(host, SYNC)).toHaveLength(1);
  });

  it("keeps the first page synced and the second page's private blocks excluded when the session expires between them", async () => {
    await insert_backlog(host, 2000);
    await insert_blocks(host, [block({ appName: "Vault" }), block()]);
    // Hold the first upload until the second one's refusal is queued behind it.
    await host.control("/faults", { path: SYNC, delayMs: 60_000 });
    const run = sync_activity(settings);
    const failed = run.catch((error: unknown) => error);
    await eventually(async () => expect(await requests_seen(host, SYNC)).not.toHaveLength(0), 15_000, 20);
    const refusal = { code: "TOKEN_EXPIRED", message: "The session ran out." };
    await host.control("/faults", { path: SYNC, status: 401, body: refusal });
    await host.control("/release", {});

    const error = await failed;
    expect(is_session_expired(error)).toBe(true);
    expect((error as SessionExpiredError).reason).toBe("expired");
    expect(await block_marks(host)).toEqual({ synced: 2000, excluded: 1, open: 1 });
    // The page's log lines are sent without waiting for them.
    const log = await eventually(() => {
      const text = host.log();
      expect(text).toContain("sync page uploaded blocks=2000 excludedByServer=0");
      expect(text).toContain(`sync rejected status=401 blocks=1 body=<redacted:${JSON.stringify(refusal).length} chars>`);
      return text;
    });
    expect(log).not.toContain("The session ran out.");
  });

  it.each([
    ["a 500 with an empty body", { status: 500, body: "" }, "Internal Server Error"],
    ["a 502 with an HTML page", { status: 502, body: "<html>bad gateway</html>" }, "<html>bad gateway</html>"],
    ["a 500 with a JSON refusal", { status: 500, body: { code: "INTERNAL", message: "no" } }, "no"],
    ["a 429 with a JSON refusal", { status: 429, body: { code: "SLOW_DOWN", message: "Later." } }, "Later."],
    ["a 408 with an empty body", { status: 408, body: "" }, "Request Timeout"],
    ["a 403 with only a message", { status: 403, body: { message: "Device blocked" } }, "The server rejected this device's sign-in: Device blocked"],
    ["a 401 with an HTML page", { status: 401, body: "<html>" }, "The server rejected this device's sign-in. Sign in again to resume syncing."],
    ["a 401 whose code differs in case", { status: 401, body: { code: "token_expired" } }, "The server rejected this device's sign-in. Sign in again to resume syncing."],
    // An address not served says nothing about the blocks.
    ["a 404 with an empty body", { status: 404, body: "" }, "Not Found"],
    ["a 405 with a JSON refusal", { status: 405, body: { code: "METHOD_NOT_ALLOWED", message: "Method not allowed." } }, "Method not allowed."],
    ["a 410 with an HTML page", { status: 410, body: "<html>gone</html>" }, "<html>gone</html>"],
    ["a dropped connection", { drop: true }, null],
  ])("fails on %s and leaves the page unsynced", async (_, fault, message) => {
    await insert_blocks(host, [block(), block()]);
    await host.control("/faults", { path: SYNC, ...fault });
    const error = await sync_activity(settings).then(
      () => null,
      (e: unknown) => e,
    );
    expect(error).not.toBeNull();
    if (message !== null) expect(error instanceof Error ? error.message : error).toBe(message);
    expect(await block_marks(host)).toEqual({ synced: 0, excluded: 0, open: 2 });
  });

  it("keeps a block the server refuses on its own here, uploads every other, and offers it no more", async () => {
    await insert_backlog(host, 2000);
    const [bad] = (await run_sql(host, "SELECT id FROM activity_blocks ORDER BY start_time LIMIT 1 OFFSET 1234;")).split("\n");
    await insert_blocks(host, [block()]);
    await host.control("/settings", { refuseLogs: [{ id: bad, body: { code: "LOG_REFUSED", message: "This log cannot be stored." } }] });

    const result = await sync_activity(settings);
    expect(result).toMatchObject({ uploaded: 2000, excludedLocally: 0, refused: ["This log cannot be stored."] });
    const requests = (await requests_seen(host, SYNC)).length;
    expect(requests).toBeLessThanOrEqual(2 * Math.ceil(Math.log2(2000)) + 2);
    const onServer = new Set(((await host.control<{ users: Array<{ activity: Array<{ id: string }> }> }>("/state")).users[0]!.activity).map((a) => a.id));
    expect(onServer.size).toBe(2000);
    expect(onServer.has(bad!)).toBe(false);
    // Here, neither uploaded nor private, and out of the queue and its count.
    expect(await block_marks(host)).toEqual({ synced: 2000, excluded: 0, open: 0 });
    expect(await run_sql(host, `SELECT synced, excluded_at IS NULL FROM activity_blocks WHERE id = '${bad}';`)).toBe("2|1");
    expect((await host.invoke<{ queued: number }>("get_today_summary", { limit: 1 })).queued).toBe(0);

    await insert_blocks(host, [block()]);
    await host.control("/requests", undefined, "DELETE");
    expect(await sync_activity(settings)).toMatchObject({ uploaded: 1, refused: [] });
    expect((await sent_bodies()).map((b) => b.logs.length)).toEqual([1]);
  });

  it("sets no block aside for a refusal of a bigger request that went by", async () => {
    // A backend answering 400 while it restarts, on requests 1, 2 and 8 of the run.
    await insert_backlog(host, 64);
    const refusal = { status: 400, body: { code: "BAD_REQUEST", message: "Try again." } };
    await host.control("/faults", { path: SYNC, times: 2, ...refusal });
    await host.control("/faults", { path: SYNC, times: 5, delayMs: 1 });
    await host.control("/faults", { path: SYNC, ...refusal });
    expect(await sync_activity(settings)).toMatchObject({ uploaded: 64, refused: [], stoppedBy: null });
    expect(await block_marks(host)).toEqual({ synced: 64, excluded: 0, open: 0 });
    expect(await run_sql(host, "SELECT COUNT(*) FROM activity_blocks WHERE synced = 2;")).toBe("0");
    expect((await requests_seen(host, SYNC)).length).toBeGreaterThan(8);
  });

  it("sets aside the oldest blocks a server will not keep, and uploads every newer one in the same run", async () => {
    // The backlog's blocks start a minute apart from 08:01; the first 20 are too old.
    await insert_backlog(host, 2100);
    await host.control("/settings", { refuseLogsBefore: { time: "2026-01-05T08:21:00+00:00" } });
    const result = await sync_activity(settings);
    expect(result).toMatchObject({ uploaded: 2080, stoppedBy: null });
    expect(result.refused).toEqual(Array(20).fill("Logs older than 60 days are not accepted."));
    expect(await run_sql(host, "SELECT COUNT(*), MAX(start_time) FROM activity_blocks WHERE synced = 2;")).toBe("20|2026-01-05T08:20:00+00:00");
    expect(await block_marks(host)).toEqual({ synced: 2080, excluded: 0, open: 0 });
    expect((await requests_seen(host, SYNC)).length).toBeLessThanOrEqual(2 * 20 + 30);
  });

  it.each([1, 3, 2100])("keeps %d blocks queued when the server refuses every one, says why, and sends them once it takes them", async (count) => {
    await insert_backlog(host, count);
    const refusal = { code: "UNKNOWN_DEVICE", message: "Unknown device." };
    await host.control("/faults", { path: SYNC, times: 10_000, status: 422, body: refusal });
    for (let run = 0; run < 2; run++) {
      expect(await sync_activity(settings)).toMatchObject({ uploaded: 0, refused: [], stoppedBy: "Unknown device." });
    }
    expect(await block_marks(host)).toEqual({ synced: 0, excluded: 0, open: count });
    expect((await requests_seen(host, SYNC)).length).toBeLessThanOrEqual(2 * 20);

    await host.control("/faults", undefined, "DELETE");
    expect(await sync_activity(settings)).toMatchObject({ uploaded: count, refused: [], stoppedBy: null });
    expect(await block_marks(host)).toEqual({ synced: count, excluded: 0, open: 0 });
  });

  it("stops within a few requests when the server refuses everything after a page went up, and sets nothing aside", async () => {
    await insert_backlog(host, 4500);
    await host.control("/faults", { path: SYNC, delayMs: 1 }); // the first page goes through
    await host.control("/faults", { path: SYNC, times: 10_000, status: 422, body: { message: "Quota filled." } });
    expect(await sync_activity(settings)).toMatchObject({ uploaded: 2000, refused: [], stoppedBy: "Quota filled." });
    expect(await block_marks(host)).toEqual({ synced: 2000, excluded: 0, open: 2500 });
    expect((await requests_seen(host, SYNC)).length).toBeLessThanOrEqual(1 + 20);
  });

  it("ends within a few dozen requests when the server refuses every block and the newest ones are private", async () => {
    // The newest 64 are an hour in a private app; the rest may leave but the
    // server no longer knows this device.
    await insert_backlog(host, 2100);
    await insert_blocks(host, Array.from({ length: 64 }, () => block({ appName: "Vault" })));
    await host.control("/faults", { path: SYNC, times: 10_000, status: 422, body: { message: "This device is not registered." } });
    expect(await sync_activity(settings)).toMatchObject({ uploaded: 0, refused: [], stoppedBy: "This device is not registered." });
    expect(await block_marks(host)).toEqual({ synced: 0, excluded: 0, open: 2164 });
    const sent = await sent_bodies();
    expect(sent.length).toBeLessThanOrEqual(20);
    expect(sent.flatMap((b) => b.logs).filter((l) => l.appName === "Vault")).toEqual([]);
  });

  it("sends smaller requests after a 413 and uploads every block", async () => {
    await insert_backlog(host, 2500);
    await host.control("/settings", { maxActivityLogs: 600 });
    expect(await sync_activity(settings)).toMatchObject({ uploaded: 2500, refused: [] });
    const sizes = (await sent_bodies()).map((b) => b.logs.length);
    expect(sizes.filter((n) => n > 600)).toEqual([2000, 1000]);
    expect(sizes.filter((n) => n <= 600).reduce((a, n) => a + n, 0)).toBe(2500);
    expect(await block_marks(host)).toEqual({ synced: 2500, excluded: 0, open: 0 });
  });

  it.each([
    ["a reply with excluded 3", { status: 200, body: { excluded: 3 } }, 3],
    ["a reply with trailing garbage", { status: 200, body: '{"excluded":3} trailing' }, 0],
    ["an empty reply", { status: 204 }, 0],
    ["an excluded that is text", { status: 200, body: { excluded: "3" } }, 0],
  ])("accepts %s and counts what the server dropped", async (_, fault, dropped) => {
    await insert_blocks(host, [block()]);
    await host.control("/faults", { path: SYNC, ...fault });
    const result = await sync_activity(settings);
    expect(result).toMatchObject({ uploaded: 1, excludedByServer: dropped });
    expect(await block_marks(host)).toEqual({ synced: 1, excluded: 0, open: 0 });
  });

  it("goes on with the stored rules when their refresh fails, and then counts nothing the server dropped", async () => {
    await sync_activity(settings); // stores the rules
    await insert_blocks(host, [block({ appName: "Vault" }), block()]);
    await host.control("/faults", { path: "/api/v1/privacy/rules", status: 503, body: "" });
    await host.control("/faults", { path: SYNC, status: 200, body: { excluded: 3 } });
    const result = await sync_activity(settings);
    expect(result.ruleRefreshError).not.toBeNull();
    expect(result.privacy.count).toBe(RULES.length);
    expect(result).toMatchObject({ uploaded: 1, excludedLocally: 1, excludedByServer: 0 });
  });

  it.each([
    ["a token of spaces", { token: "   " }],
    ["no device id", { deviceId: "" }],
  ])("sends nothing with %s", async (_, over) => {
    await insert_blocks(host, [block()]);
    await expect(sync_activity({ ...settings, ...over })).rejects.toThrow(
      "Set the API token and register this device before syncing.",
    );
    expect(await requests_seen(host)).toEqual([]);
  });
});
