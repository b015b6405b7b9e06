// Timer and project sync against the real program's store and the test sync server.
import { beforeEach, describe, expect, it } from "vitest";
import { fresh_account, requests_seen, run_sql, share_host } from "../../../testing/sync_fixture";
import type { TimeEntry } from "../native/records";
import type { SyncSettings } from "./sync_settings";
import {
  read_cached_projects,
  refresh_projects,
  start_local_timer,
  stop_local_timer,
  sync_time_entries,
  TIMER_CONFLICT_FOREIGN,
  TIMER_CONFLICT_OTHER_DEVICE,
  TIMER_CONFLICT_REJECTED,
} from "./timer_sync";

const ENTRIES = "/api/v1/time-entries";

let settings: SyncSettings;

const host = share_host();

beforeEach(async () => {
  await run_sql(host, "DELETE FROM projects;");
  settings = await fresh_account(host);
});

/** Stores finished entries straight in the program's store: id, start and end (minutes into a day). */
async function finished_entries(...rows: Array<[string, number, number]>): Promise<void> {
  const at = (minute: number) => new Date(Date.UTC(2026, 2, 1, 8) + minute * 60_000).toISOString();
  const values = rows.map(([id, start, end]) => `('${id}', NULL, 'work', '${at(start)}', '${at(end)}', 'manual', '${at(start)}', 0)`);
  await run_sql(
    host,
    `INSERT INTO time_entries (id, project_id, description, start_time, end_time, source, created_at, synced) VALUES ${values.join(",")};`,
  );
}

const uuid = (n: number) => `00000000-0000-4000-8000-${String(n).padStart(12, "0")}`;

async function unsynced(): Promise<string[]> {
  return (await host.invoke<TimeEntry[]>("list_unsynced_time_entries_cmd", { limit: 1000 })).map((e) => e.id);
}

async function server_entries(): Promise<Array<{ id: string; endTime: string | null }>> {
  const state = await host.control<{ users: Array<{ timeEntries: Array<{ id: string; endTime: string | null }> }> }>("/state");
  return state.users[0]!.timeEntries;
}

describe("sync_time_entries", () => {
  it("sends nothing at all when nothing is unsynced", async () => {
    expect(await sync_time_entries(settings)).toEqual({ uploaded: 0, pushedRunning: 0, rejected: [], conflict: null });
    expect(await requests_seen(host)).toEqual([]);
  });

  it("publishes a running timer without marking it, then closes it on the server once stopped here", async () => {
    const started = await start_local_timer(null, "  Writing  ");
    expect(started.description).toBe("Writing");
    expect(await sync_time_entries(settings)).toEqual({ uploaded: 0, pushedRunning: 1, rejected: [], conflict: null });
    const posted = await requests_seen(host, ENTRIES);
    expect(posted.map((r) => JSON.parse(r.body))).toEqual([{ id: started.id, description: "Writing", startTime: started.startTime }]);
    expect(await unsynced()).toEqual([started.id]);

    // Published again while it runs: the server's running entry is this one, no conflict.
    expect(await sync_time_entries(settings)).toMatchObject({ pushedRunning: 1, conflict: null });

    const stopped = await stop_local_timer();
    await host.control("/requests", undefined, "DELETE");
    expect(await sync_time_entries(settings)).toEqual({ uploaded: 1, pushedRunning: 0, rejected: [], conflict: null });
    const seen = await requests_seen(host);
    expect(seen.map((r) => `${r.method} ${r.path}`)).toEqual([
      "GET /api/v1/time-entries/running",
      `POST ${ENTRIES}`,
      `PATCH ${ENTRIES}/${started.id}`,
    ]);
    expect(JSON.parse(seen[2]!.body)).toEqual({ endTime: stopped.endTime });
    expect(await server_entries()).toEqual([expect.objectContaining({ id: started.id, endTime: stopped.endTime })]);
    expect(await unsynced()).toEqual([]);
  });

  it("skips the entry the server refuses with a code, and marks the others", async () => {
    // The second one ends before it starts: the server refuses it with INVALID_TIME_RANGE.
    await finished_entries([uuid(1), 0, 30], [uuid(2), 60, 50], [uuid(3), 90, 120]);
    const result = await sync_time_entries(settings);
    expect(result).toEqual({ uploaded: 2, pushedRunning: 0, rejected: ["The entry ends before it starts."], conflict: null });
    expect(await unsynced()).toEqual([uuid(2)]);
  });

  // One refused entry must not hold back the ones after it, run after run: a
  // refusal of that record is listed and the pass goes on; what says nothing
  // about the record (no session, too many requests, a broken server) fails it.
  it.each([
    ["409 with a text code", 409, { code: "LOCKED", message: "Entry locked." }, "refused"],
    ["409 with an empty text code", 409, { code: "", message: "Entry locked." }, "refused"],
    ["409 with a code that is a number", 409, { code: 5, message: "Entry locked." }, "refused"],
    ["422 without a code", 422, { message: "Entry locked." }, "refused"],
    ["400 without a code", 400, { message: "Entry locked." }, "refused"],
    ["404 without a code", 404, { message: "Entry locked." }, "refused"],
    ["401 without a code", 401, { message: "Entry locked." }, "fails"],
    ["403 without a code", 403, { message: "Entry locked." }, "fails"],
    ["408 without a code", 408, { message: "Entry locked." }, "fails"],
    ["429 without a code", 429, { message: "Entry locked." }, "fails"],
    ["500 without a code", 500, { message: "Entry locked." }, "fails"],
    ["502 with a number code", 502, { code: 5, message: "Entry locked." }, "fails"],
  ])("reads the first entry answered %s", async (_, status, body, outcome) => {
    await finished_entries([uuid(1), 0, 30], [uuid(2), 40, 50]);
    await host.control("/faults", { path: ENTRIES, method: "POST", status, body });
    const run = sync_time_entries(settings);
    if (outcome === "refused") {
      await expect(run).resolves.toMatchObject({ uploaded: 1, rejected: ["Entry locked."] });
      expect(await unsynced()).toEqual([uuid(1)]);
    } else {
      await expect(run).rejects.toThrow("Entry locked.");
      expect(await unsynced()).toEqual([uuid(1), uuid(2)]);
    }
  });

  it("goes on past a refused entry in every later run, so the queue never stalls", async () => {
    await finished_entries([uuid(1), 0, 30], [uuid(2), 40, 50]);
    const refuse_first = () => host.control("/faults", { path: ENTRIES, method: "POST", status: 422, body: { message: "Bad entry." } });
    await refuse_first();
    await expect(sync_time_entries(settings)).resolves.toMatchObject({ uploaded: 1, rejected: ["Bad entry."] });
    await finished_entries([uuid(3), 60, 70]);
    await refuse_first();
    await expect(sync_time_entries(settings)).resolves.toMatchObject({ uploaded: 1, rejected: ["Bad entry."] });
    expect(await unsynced()).toEqual([uuid(1)]);
  });

  it("uploads finished entries but keeps a running one back while another device's timer runs there", async () => {
    await host.control("/seed", {
      users: [{ email: "ann@example.org", timeEntries: [{ id: "other", startTime: "2026-03-01T07:00:00Z", endTime: null }] }],
    });
    await finished_entries([uuid(1), 0, 30]);
    expect(await sync_time_entries(settings)).toEqual({ uploaded: 1, pushedRunning: 0, rejected: [], conflict: TIMER_CONFLICT_FOREIGN });

    const running = await start_local_timer("", "");
    expect(running).toMatchObject({ projectId: null, description: null });
    await host.control("/requests", undefined, "DELETE");
    expect(await sync_time_entries(settings)).toEqual({
      uploaded: 0,
      pushedRunning: 0,
      rejected: [],
      conflict: TIMER_CONFLICT_OTHER_DEVICE,
    });
    expect(await requests_seen(host, ENTRIES)).toEqual([]);
  });

  it("reports the server's refusal of a second running timer as a conflict", async () => {
    await start_local_timer(null, "");
    await host.control("/faults", { path: ENTRIES, method: "POST", status: 409, body: { code: "TIMER_ALREADY_RUNNING", message: "busy" } });
    expect(await sync_time_entries(settings)).toMatchObject({ pushedRunning: 0, conflict: TIMER_CONFLICT_REJECTED });
  });

  // The server keeps its copy open for as long as it refuses the close; that
  // copy is this device's own entry, reported with its refusal, never taken
  // for another device's timer, and a new timer is published once it closes.
  it.each([
    ["404 without a body", 404, "", "Not Found"],
    ["422 with only a message", 422, { message: "Cannot close." }, "Cannot close."],
  ])("a close answered %s is that entry's refusal, not another device's timer", async (_, status, body, message) => {
    const first = await start_local_timer(null, "First");
    expect(await sync_time_entries(settings)).toMatchObject({ pushedRunning: 1 });
    const stopped = await stop_local_timer();
    await host.control("/faults", { path: `${ENTRIES}/${first.id}`, method: "PATCH", status, body, times: 2 });

    expect(await sync_time_entries(settings)).toEqual({ uploaded: 0, pushedRunning: 0, rejected: [message], conflict: null });
    const second = await start_local_timer(null, "Second");
    // Offered, and refused by the server only because the old copy still runs there.
    expect(await sync_time_entries(settings)).toEqual({
      uploaded: 0,
      pushedRunning: 0,
      rejected: [message],
      conflict: TIMER_CONFLICT_REJECTED,
    });
    expect(await sync_time_entries(settings)).toEqual({ uploaded: 1, pushedRunning: 1, rejected: [], conflict: null });
    expect(await server_entries()).toEqual([
      expect.objectContaining({ id: first.id, endTime: stopped.endTime }),
      expect.objectContaining({ id: second.id, endTime: null }),
    ]);
    expect(await unsynced()).toEqual([second.id]);
  });

  it("marks nothing of the run when closing an entry on the server fails", async () => {
    await finished_entries([uuid(1), 0, 30]);
    await host.control("/seed", {
      users: [{ email: "ann@example.org", timeEntries: [{ id: uuid(2), startTime: "2026-03-01T09:00:00Z", endTime: null }] }],
    });
    await finished_entries([uuid(2), 60, 90]);
    await host.control("/faults", { path: `${ENTRIES}/${uuid(2)}`, status: 500, body: { code: 5, message: "Disk full." } });
    await expect(sync_time_entries(settings)).rejects.toThrow("Disk full.");
    expect(await unsynced()).toEqual([uuid(1), uuid(2)]);
  });

  it("handles the 200 oldest of 250 unsynced entries in one run", async () => {
    const rows: Array<[string, number, number]> = [];
    for (let i = 1; i <= 250; i++) rows.push([uuid(i), i * 2, i * 2 + 1]);
    await finished_entries(...rows);
    expect((await sync_time_entries(settings)).uploaded).toBe(200);
    expect(await unsynced()).toEqual(rows.slice(200).map(([id]) => id));
  });

  it.each([
    ["the running-entry request is refused", { path: `${ENTRIES}/running`, status: 502, body: "" }, "Bad Gateway"],
    ["the server's copy is missing", { path: ENTRIES, status: 201, body: {} }, "The server did not return the time entry."],
  ])("fails the run when %s", async (_, fault, message) => {
    await finished_entries([uuid(1), 0, 30]);
    await host.control("/faults", fault);
    await expect(sync_time_entries(settings)).rejects.toThrow(message);
    expect(await unsynced()).toEqual([uuid(1)]);
  });

  it("needs an address and a token", async () => {
    await expect(sync_time_entries({ ...settings, token: " " })).rejects.toThrow("Set the API URL and token before syncing timers.");
    await expect(refresh_projects({ ...settings, apiUrl: "" })).rejects.toThrow("Set the API URL and token before syncing timers.");
  });
});

describe("refresh_projects", () => {
  const projects = [
    { id: "p2", name: "Writing", color: "#336699", archived: false, createdAt: null },
    { id: "p1", name: "Admin", color: null, archived: false, createdAt: "2026-01-01T00:00:00Z" },
    { id: "p3", name: "Old", color: null, archived: true, createdAt: null },
  ];

  it("replaces the local cache with the server's list and answers the active projects by name", async () => {
    await host.control("/seed", { users: [{ email: "ann@example.org", projects }] });
    expect((await refresh_projects(settings)).map((p) => p.id)).toEqual(["p1", "p2"]);
  });

  it.each([
    ["a refusal", { status: 503, body: { message: "Down for upkeep." } }, "Down for upkeep. The projects already on this device stay available."],
    ["a reply without a list", { status: 200, body: { projects: null } }, "The server did not return a project list. The projects already on this device stay available."],
    ["a reply with trailing garbage", { status: 200, body: '{"projects":[]} x' }, "The server did not return a project list. The projects already on this device stay available."],
    ["a dropped connection", { drop: true }, "Could not reach {base} to refresh projects. The projects already on this device stay available."],
  ])("keeps the cache on %s", async (_, fault, message) => {
    await host.control("/seed", { users: [{ email: "ann@example.org", projects }] });
    await refresh_projects(settings);
    await host.control("/faults", { path: "/api/v1/projects", ...fault });
    await expect(refresh_projects(settings)).rejects.toThrow(message.replace("{base}", host.serverUrl));
    expect((await read_cached_projects()).map((p) => p.id)).toEqual(["p1", "p2"]);
  });
});
