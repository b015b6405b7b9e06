// What the page's sync tests (Vitest, sync_fixture.ts) and browser tests
// (Playwright, e2e/) share: an account on the test sync server, settings that
// point at it, and direct access to the program's local store for the rows a
// test needs (activity blocks come from windows; a test cannot wait for
// thousands of them). No test runner's module is imported here, so both can
// use it.
import { execFile } from "node:child_process";
import { join } from "node:path";
import type { SyncSettings } from "../src/lib/sync/sync_settings.ts";
import type { Host } from "./host.ts";

export interface SeededUser {
  id: string;
  email: string;
  token: string;
}

export interface RequestSeen {
  method: string;
  path: string;
  headers: Record<string, string>;
  body: string;
  at: string;
}

/** Creates (or updates) one user on the test sync server; answers it with a fresh token. */
export async function seed_user(host: Host, fields: Record<string, unknown> = {}): Promise<SeededUser> {
  const reply = await host.control<{ users: SeededUser[] }>("/seed", {
    users: [{ email: "ann@example.org", password: "correct horse", name: "Ann", ...fields }],
  });
  return reply.users[0]!;
}

/** Registers a device for the token straight at the server; answers its id. */
export async function server_device(host: Host, token: string): Promise<string> {
  const response = await fetch(`${host.serverUrl}/api/v1/devices/register`, {
    method: "POST",
    headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
    body: JSON.stringify({ name: "Test desk", os: "Linux", timezone: "UTC" }),
  });
  return ((await response.json()) as { device: { id: string } }).device.id;
}

export function settings_for(host: Host, token = "", deviceId = ""): SyncSettings {
  return { apiUrl: host.serverUrl, token, deviceId, deviceName: "", timezone: "" };
}

/** The API requests the server saw since the last clear, oldest first (optionally of one path). */
export async function requests_seen(host: Host, path?: string): Promise<RequestSeen[]> {
  const { requests } = await host.control<{ requests: RequestSeen[] }>("/requests");
  return path === undefined ? requests : requests.filter((r) => r.path === path);
}

/**
 * A fresh start for a sync test: the server forgets everything, the program's
 * store loses its records, and one user is seeded; answers settings that carry
 * that user's token.
 */
export async function fresh_account(host: Host): Promise<SyncSettings> {
  await reset_server(host);
  await clear_local_records(host);
  return settings_for(host, (await seed_user(host)).token);
}

/** Forgets the server's users, faults and request log. */
export async function reset_server(host: Host): Promise<void> {
  await host.control("/reset", {});
}

export function database_path(host: Host): string {
  return join(host.home, ".local/share/com.timekelvara.desktop/activity.db");
}

/** Runs SQL on the program's database beside the running program (WAL allows it). */
export function run_sql(host: Host, sql: string): Promise<string> {
  return new Promise((done, fail) => {
    const child = execFile(
      "sqlite3",
      ["-batch", "-cmd", ".timeout 10000", database_path(host)],
      { maxBuffer: 64 * 1024 * 1024 },
      (error, stdout, stderr) => (error ? fail(new Error(`sqlite3: ${stderr || error.message}`)) : done(stdout.trim())),
    );
    child.stdin!.end(sql);
  });
}

const quote = (text: string | null): string => (text === null ? "NULL" : `'${text.replace(/'/g, "''")}'`);

export interface BlockRow {
  id: string;
  appName: string;
  windowTitle: string;
  processName?: string | null;
  startTime: string;
  endTime: string;
  durationSeconds: number;
}

/** Stores activity blocks as the tracker would have (unsynced, not excluded). */
export async function insert_blocks(host: Host, blocks: readonly BlockRow[]): Promise<void> {
  const rows = blocks.map(
    (b) =>
      `(${quote(b.id)},${quote(b.appName)},${quote(b.windowTitle)},${quote(b.processName ?? null)},` +
      `${quote(b.startTime)},${quote(b.endTime)},${b.durationSeconds},0,NULL)`,
  );
  const sql = ["BEGIN;"];
  for (let i = 0; i < rows.length; i += 500) {
    sql.push(
      "INSERT INTO activity_blocks (id, app_name, window_title, process_name, start_time, end_time, duration_seconds, synced, excluded_at) VALUES " +
        rows.slice(i, i + 500).join(",") +
        ";",
    );
  }
  sql.push("COMMIT;");
  await run_sql(host, sql.join("\n"));
}

/**
 * Stores `count` unsynced blocks, one minute each from `start`, in one statement
 * (a backlog of 100,000 takes a moment this way). Ids are UUID v4 texts that
 * sort in the blocks' order; every `privateEvery`-th block is of the app "Vault".
 */
export async function insert_backlog(host: Host, count: number, start = "2026-01-05T08:00:00", privateEvery = 0): Promise<void> {
  const app = privateEvery > 0 ? `CASE WHEN n % ${privateEvery} = 0 THEN 'Vault' ELSE 'Editor ' || (n % 7) END` : `'Editor ' || (n % 7)`;
  await run_sql(
    host,
    `WITH RECURSIVE cnt(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM cnt WHERE n < ${count})
     INSERT INTO activity_blocks (id, app_name, window_title, process_name, start_time, end_time, duration_seconds, synced, excluded_at)
     SELECT printf('%08x-0000-4000-8000-%012x', n, n), ${app},
            'Quarterly report ' || n || ' — notes.txt', 'editor',
            strftime('%Y-%m-%dT%H:%M:%S+00:00', '${start}', '+' || n || ' minutes'),
            strftime('%Y-%m-%dT%H:%M:%S+00:00', '${start}', '+' || n || ' minutes', '+60 seconds'),
            60, 0, NULL
     FROM cnt;`,
  );
}

/** Ends a running timer and focus session and empties the local records, so each test starts clean. */
export async function clear_local_records(host: Host): Promise<void> {
  await host.invoke("stop_timer").catch(() => {});
  await host.invoke("stop_focus", { outcome: null }).catch(() => {});
  await run_sql(host, "DELETE FROM activity_blocks; DELETE FROM time_entries; DELETE FROM focus_distractions; DELETE FROM focus_sessions;");
}

/** How many stored blocks are synced, excluded or neither. */
export async function block_marks(host: Host): Promise<{ synced: number; excluded: number; open: number }> {
  const out = await run_sql(
    host,
    "SELECT SUM(synced = 1), SUM(excluded_at IS NOT NULL), SUM(synced = 0 AND excluded_at IS NULL) FROM activity_blocks;",
  );
  const [synced, excluded, open] = out.split("|").map((v) => Number(v || 0));
  return { synced: synced!, excluded: excluded!, open: open! };
}
