// Focus-session sync against the real program's store and the test sync server.
import { beforeEach, describe, expect, it } from "vitest";
import { fresh_account, requests_seen, run_sql, share_host } from "../../../testing/sync_fixture";
import {
  FOCUS_CONFLICT_FOREIGN,
  FOCUS_CONFLICT_OTHER_DEVICE,
  FOCUS_CONFLICT_REJECTED,
  read_default_blocklist,
  read_focus_state,
  save_default_blocklist,
  start_local_focus,
  stop_local_focus,
  sync_focus_sessions,
} from "./focus_sync";
import type { FocusSession } from "../native/records";
import type { SyncSettings } from "./sync_settings";

const START = "/api/v1/focus/start";
const STOP = "/api/v1/focus/stop";

let settings: SyncSettings;

const host = share_host();

beforeEach(async () => {
  settings = await fresh_account(host);
});

const uuid = (n: number) => `00000000-0000-4000-8000-${String(n).padStart(12, "0")}`;

/** Stores ended sessions straight in the program's store: id, start and end texts. */
async function ended_sessions(...rows: Array<[string, string, string]>): Promise<void> {
  const values = rows.map(
    ([id, start, end]) => `('${id}', '${start}', '${end}', 25, '[]', 'completed', 0, NULL, '${start}', 0)`,
  );
  await run_sql(
    host,
    `INSERT INTO focus_sessions (id, started_at, ended_at, planned_minutes, blocklist, outcome, distraction_count, device_id, created_at, synced) VALUES ${values.join(",")};`,
  );
}

async function unsynced(): Promise<string[]> {
  return (await host.invoke<FocusSession[]>("list_unsynced_focus_sessions_cmd", { limit: 1000 })).map((s) => s.id);
}

interface ServerSession {
  id: string;
  startedAt: string;
  endedAt: string | null;
  outcome: string | null;
}

async function server_sessions(): Promise<ServerSession[]> {
  const state = await host.control<{ users: Array<{ focusSessions: ServerSession[] }> }>("/state");
  return state.users[0]!.focusSessions;
}

async function bodies(path: string): Promise<unknown[]> {
  return (await requests_seen(host, path)).map((r) => JSON.parse(r.body));
}

describe("local focus sessions", () => {
  it.each([
    [25, 25],
    [0, null],
    [-5, null],
    [null, null],
  ])("starts with %j planned minutes as %j, with the blocklist cleaned", async (planned, stored) => {
    const session = await start_local_focus(
      [
        { ruleType: "app", matchValue: "  Slack " },
        { ruleType: "domain", matchValue: "   " },
      ],
      planned,
      "",
    );
    expect(session).toMatchObject({ plannedMinutes: stored, blocklist: [{ ruleType: "app", matchValue: "Slack" }], deviceId: null });
    expect((await read_focus_state()).session?.id).toBe(session.id);
    expect(await stop_local_focus("cancelled")).toMatchObject({ id: session.id, outcome: "cancelled" });
  });

  it("saves the default blocklist cleaned", async () => {
    await save_default_blocklist([
      { ruleType: "domain", matchValue: " news.example " },
      { ruleType: "app", matchValue: "" },
    ]);
    expect(await read_default_blocklist()).toEqual([{ ruleType: "domain", matchValue: "news.example" }]);
  });
});

describe("sync_focus_sessions", () => {
  it("sends nothing at all when nothing is unsynced", async () => {
    expect(await sync_focus_sessions(settings)).toEqual({ uploaded: 0, pushedRunning: 0, rejected: [], conflict: null });
    expect(await requests_seen(host)).toEqual([]);
  });

  it("publishes a running session with its own start, then stops it there with its own end", async () => {
    const session = await start_local_focus([{ ruleType: "app", matchValue: "Slack" }], 25, "dev-1");
    expect(await sync_focus_sessions(settings)).toEqual({ uploaded: 0, pushedRunning: 1, rejected: [], conflict: null });
    expect(await bodies(START)).toEqual([
      { id: session.id, blocklist: [{ ruleType: "app", matchValue: "Slack" }], plannedMinutes: 25, deviceId: "dev-1", startedAt: session.startedAt },
    ]);

    // Already current there: nothing more to send while it runs.
    await host.control("/requests", undefined, "DELETE");
    expect(await sync_focus_sessions(settings)).toMatchObject({ pushedRunning: 1, conflict: null });
    expect((await requests_seen(host)).map((r) => r.path)).toEqual(["/api/v1/focus/current"]);

    await new Promise((r) => setTimeout(r, 20));
    const ended = await stop_local_focus("completed");
    await host.control("/requests", undefined, "DELETE");
    expect(await sync_focus_sessions(settings)).toEqual({ uploaded: 1, pushedRunning: 0, rejected: [], conflict: null });
    expect(await bodies(START)).toEqual([]);
    const expected_stop = ended.endedAt! > ended.startedAt ? { outcome: "completed", endedAt: ended.endedAt } : { outcome: "completed" };
    expect(await bodies(STOP)).toEqual([expected_stop]);
    expect(await unsynced()).toEqual([]);
  });

  it("gives the server a session's own start and end when it first hears of it after it ended", async () => {
    await ended_sessions([uuid(1), "2026-03-01T10:00:00Z", "2026-03-01T10:25:00Z"]);
    expect(await sync_focus_sessions(settings)).toMatchObject({ uploaded: 1, rejected: [] });
    expect(await server_sessions()).toEqual([
      expect.objectContaining({ id: uuid(1), startedAt: "2026-03-01T10:00:00Z", endedAt: "2026-03-01T10:25:00Z", outcome: "completed" }),
    ]);
  });

  it("sends no end time for a session without length", async () => {
    await ended_sessions([uuid(1), "2026-03-01T10:00:00Z", "2026-03-01T10:00:00Z"]);
    expect(await sync_focus_sessions(settings)).toMatchObject({ uploaded: 1 });
    expect(await bodies(STOP)).toEqual([{ outcome: "completed" }]);
  });

  it("stops again without the end time when the server refuses it, and marks the session", async () => {
    // The server's clock is behind this computer's: the local end lies in its future.
    await host.control("/clock", { now: "2026-03-01T10:20:00Z" });
    await ended_sessions([uuid(1), "2026-03-01T10:00:00Z", "2026-03-01T10:25:00Z"]);
    expect(await sync_focus_sessions(settings)).toMatchObject({ uploaded: 1, rejected: [] });
    expect(await bodies(STOP)).toEqual([
      { outcome: "completed", endedAt: "2026-03-01T10:25:00Z" },
      { outcome: "completed" },
    ]);
    expect(await unsynced()).toEqual([]);
  });

  it.each([
    ["an end-time refusal of a stop that sent none", { status: 422, body: { code: "INVALID_TIME_RANGE", message: "Not within." } }, { uploaded: 0, rejected: ["Not within."] }, 1],
    ["nothing running there", { status: 409, body: { code: "NO_RUNNING_FOCUS", message: "None." } }, { uploaded: 1, rejected: [] }, 0],
    ["a non-empty text code", { status: 409, body: { code: "LOCKED", message: "Locked." } }, { uploaded: 0, rejected: ["Locked."] }, 1],
  ])("reads a stop answered with %s", async (_, fault, result, left) => {
    await ended_sessions([uuid(1), "2026-03-01T10:00:00Z", "2026-03-01T10:00:00Z"]);
    await host.control("/faults", { path: STOP, ...fault });
    expect(await sync_focus_sessions(settings)).toMatchObject(result);
    expect(await bodies(STOP)).toHaveLength(1);
    expect(await unsynced()).toHaveLength(left);
  });

  it.each([
    ["409 with an empty code", 409, { code: "", message: "Locked." }, "refused"],
    ["409 with a code that is a number", 409, { code: 7, message: "Locked." }, "refused"],
    ["422 without a code", 422, { message: "Locked." }, "refused"],
    ["401 without a code", 401, { message: "Locked." }, "fails"],
    ["403 without a code", 403, { message: "Locked." }, "fails"],
    ["408 without a code", 408, { message: "Locked." }, "fails"],
    ["429 without a code", 429, { message: "Locked." }, "fails"],
    ["503 without a code", 503, { message: "Locked." }, "fails"],
  ])("reads the start of the first session answered %s", async (_, status, body, outcome) => {
    await ended_sessions([uuid(1), "2026-03-01T10:00:00Z", "2026-03-01T10:00:00Z"], [uuid(2), "2026-03-01T11:00:00Z", "2026-03-01T11:00:00Z"]);
    await host.control("/faults", { path: START, status, body });
    const run = sync_focus_sessions(settings);
    if (outcome === "refused") {
      await expect(run).resolves.toMatchObject({ uploaded: 1, rejected: ["Locked."] });
      expect(await unsynced()).toEqual([uuid(1)]);
    } else {
      await expect(run).rejects.toThrow("Locked.");
      expect(await unsynced()).toEqual([uuid(1), uuid(2)]);
    }
  });

  it("marks a session the server already holds as ended, without a stop", async () => {
    await host.control("/seed", {
      users: [{ email: "ann@example.org", focusSessions: [{ id: uuid(1), startedAt: "2026-03-01T10:00:00Z", endedAt: "2026-03-01T10:20:00Z" }] }],
    });
    await ended_sessions([uuid(1), "2026-03-01T10:00:00Z", "2026-03-01T10:25:00Z"]);
    expect(await sync_focus_sessions(settings)).toMatchObject({ uploaded: 1 });
    expect(await requests_seen(host, STOP)).toEqual([]);
  });

  it("leaves a session refused while another device's runs there unsynced, and names the other one", async () => {
    const other = { id: "other", startedAt: "2026-03-01T09:00:00Z", endedAt: null };
    await host.control("/seed", { users: [{ email: "ann@example.org", focusSessions: [other] }] });
    await ended_sessions([uuid(1), "2026-03-01T10:00:00Z", "2026-03-01T10:25:00Z"]);
    expect(await sync_focus_sessions(settings)).toEqual({
      uploaded: 0,
      pushedRunning: 0,
      rejected: ["Another focus session is already running."],
      conflict: FOCUS_CONFLICT_FOREIGN,
    });
    await start_local_focus([], null, null);
    expect(await sync_focus_sessions(settings)).toMatchObject({ pushedRunning: 0, conflict: FOCUS_CONFLICT_OTHER_DEVICE });
    expect(await unsynced()).toHaveLength(2);
  });

  it("takes a session whose stop was refused for this device's own, offers the next one, and publishes it once the stop goes through", async () => {
    const first = await start_local_focus([], 25, null);
    expect(await sync_focus_sessions(settings)).toMatchObject({ pushedRunning: 1 });
    await stop_local_focus("completed");
    const second = await start_local_focus([], 25, null);
    await host.control("/faults", { path: STOP, status: 404, body: "" });
    expect(await sync_focus_sessions(settings)).toEqual({
      uploaded: 0,
      pushedRunning: 0,
      rejected: ["Not Found"],
      conflict: FOCUS_CONFLICT_REJECTED, // the server's own answer to the new one
    });
    expect(await unsynced()).toEqual([first.id, second.id]);

    expect(await sync_focus_sessions(settings)).toEqual({ uploaded: 1, pushedRunning: 1, rejected: [], conflict: null });
    expect((await server_sessions()).map((s) => [s.id, s.endedAt === null])).toEqual([
      [first.id, false],
      [second.id, true],
    ]);
  });

  it("reports the server's refusal of a second running session as a conflict", async () => {
    await start_local_focus([], 25, null);
    await host.control("/faults", { path: START, status: 409, body: { code: "FOCUS_ALREADY_RUNNING", message: "busy" } });
    expect(await sync_focus_sessions(settings)).toMatchObject({ pushedRunning: 0, conflict: FOCUS_CONFLICT_REJECTED });
  });

  it.each([
    ["the current-session request is refused", { path: "/api/v1/focus/current", status: 500, body: { code: "X", message: "Broken." } }, "Broken."],
    ["the start reply has no session", { path: START, status: 201, body: {} }, "The server did not return the focus session."],
    ["the start is dropped", { path: START, drop: true }, null],
  ])("fails the run when %s", async (_, fault, message) => {
    await ended_sessions([uuid(1), "2026-03-01T10:00:00Z", "2026-03-01T10:25:00Z"]);
    await host.control("/faults", fault);
    const error = await sync_focus_sessions(settings).then(() => null, (e: unknown) => e);
    expect(error).toBeInstanceOf(Error);
    if (message !== null) expect((error as Error).message).toBe(message);
    expect(await unsynced()).toEqual([uuid(1)]);
  });

  it("handles the 100 oldest of 150 unsynced sessions in one run", async () => {
    const rows: Array<[string, string, string]> = [];
    for (let i = 1; i <= 150; i++) {
      const start = new Date(Date.UTC(2026, 2, 1) + i * 3_600_000);
      rows.push([uuid(i), start.toISOString(), new Date(start.getTime() + 60_000).toISOString()]);
    }
    await ended_sessions(...rows);
    expect((await sync_focus_sessions(settings)).uploaded).toBe(100);
    expect(await unsynced()).toEqual(rows.slice(100).map(([id]) => id));
  });

  it("needs an address and a token", async () => {
    await expect(sync_focus_sessions({ ...settings, token: "" })).rejects.toThrow(
      "Set the API URL and token before syncing focus sessions.",
    );
  });
});
