// Manual timers and projects: the local commands the Timer screen and the root
// use, the project refresh from the server, and the upload of time entries. The
// local store is the record of truth; the server receives copies, and an entry
// is marked synced only once the server holds it finished.
import { rejection_text } from "../native/bridge";
import { commands } from "../native/commands";
import type { Project, TimeEntry } from "../native/records";
import { api_base, api_url, body_text, is_success, read_refusal, request_options, server_fetch } from "./server";
import { bool_field, optional_text_field, record_fields, RecordShapeError, text_field } from "./server_records";
import type { SyncSettings } from "./sync_settings";

export const TIMER_ALREADY_RUNNING = "TIMER_ALREADY_RUNNING";
export const NO_RUNNING_TIMER = "NO_RUNNING_TIMER";

/** The result of one time-entry or focus-session upload. */
export interface RecordSyncResult {
  uploaded: number;
  pushedRunning: 0 | 1;
  rejected: string[];
  conflict: string | null;
}

export function empty_record_sync_result(): RecordSyncResult {
  return { uploaded: 0, pushedRunning: 0, rejected: [], conflict: null };
}

// ---------------------------------------------------------------------------
// The request frame shared by the record uploads (time entries, focus sessions).

/** A refused reply: its status, the server's message, and its code when that is a text. */
export class RecordRequestError extends Error {
  readonly code: string | null;
  readonly status: number;

  constructor(message: string, code: string | null, status = 0) {
    super(message);
    this.name = "RecordRequestError";
    this.code = code;
    this.status = status;
  }
}

// Statuses that say something about the session, the timing or the server, not
// about the one record sent: they fail the pass rather than refuse the record.
const NOT_ABOUT_THE_RECORD = new Set([401, 403, 408, 429]);

/**
 * Whether the failure is the server turning down this one record: a refusal
 * that carries a text code, or a 4xx reply that is not about the session or the
 * timing. Everything else (no reply, 5xx, 401/403 without a code) fails the pass,
 * so the records wait for a run that can send them.
 */
export function is_refusal(error: unknown): error is RecordRequestError {
  if (!(error instanceof RecordRequestError)) return false;
  if (typeof error.code === "string") return true;
  return error.status >= 400 && error.status <= 499 && !NOT_ABOUT_THE_RECORD.has(error.status);
}

export interface ServerTarget {
  base: string;
  token: string;
}

/** The base and the trimmed token, or a failure with the caller's text when either is empty. */
export function server_target(settings: SyncSettings, missingText: string): ServerTarget {
  const base = api_base(settings.apiUrl);
  const token = settings.token.trim();
  if (base === "" || token === "") throw new Error(missingText);
  return { base, token };
}

function parse_json(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

/** The member of a JSON object, or undefined when the value is not an object. */
export function member(value: unknown, key: string): unknown {
  return value && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, unknown>)[key] : undefined;
}

/**
 * One request of a record upload. Resolves with the reply's body parsed as JSON
 * (null when it does not parse); a refused reply rejects with a
 * RecordRequestError (with the code that `withCode` keeps); a request that never got
 * a reply rejects with an Error of the request function's text.
 */
/** Which codes a refusal keeps: any text (time entries), only a non-empty one (focus sessions), or none. */
export type CodeRule = "any-text" | "non-empty" | false;

export async function record_request(
  target: ServerTarget,
  method: string,
  path: string,
  body?: object,
  withCode: CodeRule = "any-text",
): Promise<unknown> {
  const code_kept = (code: string | null): string | null =>
    withCode === false || code === null || (withCode === "non-empty" && code === "") ? null : code;
  let reply;
  try {
    reply = await server_fetch(api_url(target.base, path), request_options(method, target.token, body));
  } catch (reason) {
    throw reason instanceof Error ? reason : new Error(rejection_text(reason));
  }
  if (!is_success(reply.status)) {
    const refusal = await read_refusal(reply);
    throw new RecordRequestError(refusal.message, code_kept(refusal.code), reply.status);
  }
  return parse_json(await body_text(reply));
}

/** A request body of the fields that have a value, in their order: the absent ones are left out. */
export function without_nulls<T>(fields: Record<string, T | null>): Record<string, T> {
  return Object.fromEntries(Object.entries(fields).filter(([, value]) => value !== null)) as Record<string, T>;
}

/** Whether the failure is the server refusing with this code. */
export function has_code(error: unknown, code: string): boolean {
  return error instanceof RecordRequestError && error.code === code;
}

/**
 * Uploads the finished records one by one with `upload`: a refusal is kept in
 * the result's rejected texts and leaves its record unsynced, any other failure
 * ends the pass. The records that went up are marked synced with `mark`.
 */
export async function upload_finished<R extends { id: string }>(
  records: readonly R[],
  upload: (record: R) => Promise<void>,
  mark: (ids: string[]) => Promise<unknown>,
  result: RecordSyncResult,
): Promise<void> {
  const accepted: string[] = [];
  for (const record of records) {
    try {
      await upload(record);
      accepted.push(record.id);
    } catch (error) {
      if (!is_refusal(error)) throw error;
      result.rejected.push(error.message);
    }
  }
  if (accepted.length > 0) {
    await mark(accepted);
    result.uploaded = accepted.length;
  }
}

/**
 * Whether the server's running copy is one of this device's unsynced records:
 * published here while it ran, and not yet closed there (its close may have been
 * refused). It is this device's own record, never another device's, and it does
 * not stop a new one from being offered: the server's own answer to that says
 * what is in the way.
 */
export function published_here(copy: { id: unknown } | null, unsynced: readonly { id: string }[]): boolean {
  return copy !== null && unsynced.some((record) => record.id === copy.id);
}

/**
 * Publishes the record that runs here; the server's refusal with `alreadyRunning`
 * (another one runs there) becomes the result's conflict text `conflict`.
 */
export async function push_running(
  target: ServerTarget,
  path: string,
  body: object,
  alreadyRunning: string,
  conflict: string,
  result: RecordSyncResult,
): Promise<void> {
  try {
    await record_request(target, "POST", path, body);
    result.pushedRunning = 1;
  } catch (error) {
    if (!has_code(error, alreadyRunning)) throw error;
    result.conflict = conflict;
  }
}

// ---------------------------------------------------------------------------
// Local timers and projects

export function read_running_timer(): Promise<TimeEntry | null> {
  return commands.get_running_timer();
}

export function read_time_entries(limit = 20): Promise<TimeEntry[]> {
  return commands.list_time_entries({ limit });
}

export function start_local_timer(projectId: string | null | undefined, description: string): Promise<TimeEntry> {
  const text = description.trim();
  return commands.start_timer({
    id: crypto.randomUUID(),
    projectId: projectId ? projectId : null,
    description: text === "" ? null : text,
  });
}

export function stop_local_timer(): Promise<TimeEntry> {
  return commands.stop_timer();
}

export function read_cached_projects(): Promise<Project[]> {
  return commands.get_projects();
}

// ---------------------------------------------------------------------------
// Projects from the server

const MISSING_TARGET = "Set the API URL and token before syncing timers.";
const PROJECTS_STAY = "The projects already on this device stay available.";

/** One project of the server's list, in the form the local cache takes. */
export function read_project(value: unknown): Project {
  const fields = record_fields(value, "project");
  return {
    id: text_field(fields, "id", "project"),
    name: text_field(fields, "name", "project"),
    color: optional_text_field(fields, "color", "project"),
    archived: bool_field(fields, "archived", "project", false),
    createdAt: optional_text_field(fields, "createdAt", "project"),
  };
}

/** Replaces the local project cache with the server's list and answers the cache. */
export async function refresh_projects(settings: SyncSettings): Promise<Project[]> {
  const target = server_target(settings, MISSING_TARGET);
  let reply;
  try {
    reply = await server_fetch(api_url(target.base, "/projects"), request_options("GET", target.token));
  } catch {
    throw new Error(`Could not reach ${target.base} to refresh projects. ${PROJECTS_STAY}`);
  }
  if (!is_success(reply.status)) throw new Error(`${(await read_refusal(reply)).message} ${PROJECTS_STAY}`);
  const projects = member(parse_json(await body_text(reply)), "projects");
  if (!Array.isArray(projects)) throw new Error(`The server did not return a project list. ${PROJECTS_STAY}`);
  let read: Project[];
  try {
    read = projects.map(read_project);
  } catch (error) {
    if (!(error instanceof RecordShapeError)) throw error;
    throw new Error(`${error.message} ${PROJECTS_STAY}`);
  }
  await commands.replace_projects_cache({ projects: read });
  return read_cached_projects();
}

// ---------------------------------------------------------------------------
// Time-entry upload

export const UNSYNCED_ENTRY_LIMIT = 200;

export const TIMER_CONFLICT_OTHER_DEVICE =
  "The server already has a different timer running — probably another device. Your timer is still running and saved here; stop the other one to sync it.";
export const TIMER_CONFLICT_REJECTED =
  "The server rejected this timer because another one is already running there. Your timer keeps running locally and will sync once the other is stopped.";
export const TIMER_CONFLICT_FOREIGN =
  "The server has a timer running that did not start on this device. Stop it there, or from the device that started it.";

/** The POST body of an entry: null fields left out. */
export function time_entry_body(entry: TimeEntry): Record<string, string> {
  const { id, projectId, description, startTime, endTime } = entry;
  return without_nulls({ id, projectId, description, startTime, endTime });
}

interface ServerRecord {
  id: unknown;
  open: boolean;
}

// The server's copy under `key`, or null. Only an explicit null end means it runs.
function server_record(reply: unknown, key: string, endKey: string): ServerRecord | null {
  const record = member(reply, key);
  if (!record || typeof record !== "object" || Array.isArray(record)) return null;
  return { id: member(record, "id"), open: member(record, endKey) === null };
}

/** One upload pass of the unsynced time entries. */
export async function sync_time_entries(settings: SyncSettings): Promise<RecordSyncResult> {
  const target = server_target(settings, MISSING_TARGET);
  const result = empty_record_sync_result();
  const entries = await commands.list_unsynced_time_entries_cmd({ limit: UNSYNCED_ENTRY_LIMIT });
  if (entries.length === 0) return result;

  let serverRunning = server_record(await record_request(target, "GET", "/time-entries/running", undefined, false), "entry", "endTime");
  const finished = entries.filter((e) => e.endTime !== null);
  const running = entries.find((e) => e.endTime === null) ?? null;

  await upload_finished(
    finished,
    async (entry) => {
      const copy = server_record(await record_request(target, "POST", "/time-entries", time_entry_body(entry)), "entry", "endTime");
      if (!copy) throw new Error("The server did not return the time entry.");
      if (copy.open) {
        // Published while it ran, stopped here since: close the server's copy. Its
        // failure carries no code, so it fails the run like any other.
        await record_request(target, "PATCH", `/time-entries/${entry.id}`, { endTime: entry.endTime }, false);
      }
      if (serverRunning && serverRunning.id === entry.id) serverRunning = null;
    },
    (ids) => commands.mark_time_entries_synced_cmd({ ids }),
    result,
  );

  // An entry whose close was refused stays open there; its refusal is reported with it.
  if (published_here(serverRunning, entries)) serverRunning = null;
  if (running) {
    if (serverRunning && serverRunning.id !== running.id) {
      result.conflict = TIMER_CONFLICT_OTHER_DEVICE;
      return result;
    }
    await push_running(target, "/time-entries", time_entry_body(running), TIMER_ALREADY_RUNNING, TIMER_CONFLICT_REJECTED, result);
  } else if (serverRunning) {
    result.conflict = TIMER_CONFLICT_FOREIGN;
  }
  return result;
}
