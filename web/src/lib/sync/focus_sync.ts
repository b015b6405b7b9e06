// Focus sessions: the local commands behind the Focus screen, the tray and deep
// links, and the upload of sessions to the server. Sessions start and end here,
// with or without a connection; the server receives copies with the session's
// own start and end times.
import { commands } from "../native/commands";
import type { FocusRule, FocusSession, FocusState } from "../native/records";
import type { SyncSettings } from "./sync_settings";
import {
  empty_record_sync_result,
  has_code,
  member,
  published_here,
  push_running,
  record_request,
  server_target,
  upload_finished,
  without_nulls,
  type RecordSyncResult,
  type ServerTarget,
} from "./timer_sync";

export const FOCUS_ALREADY_RUNNING = "FOCUS_ALREADY_RUNNING";
export const NO_RUNNING_FOCUS = "NO_RUNNING_FOCUS";
export const INVALID_TIME_RANGE = "INVALID_TIME_RANGE";

export type FocusOutcome = "completed" | "cancelled";

// ---------------------------------------------------------------------------
// Local focus sessions

/** Values trimmed; rules left blank by the trim dropped; order and duplicates kept. */
export function clean_blocklist(blocklist: readonly FocusRule[]): FocusRule[] {
  const cleaned: FocusRule[] = [];
  for (const rule of blocklist) {
    const matchValue = rule.matchValue.trim();
    if (matchValue !== "") cleaned.push({ ruleType: rule.ruleType, matchValue });
  }
  return cleaned;
}

export function read_focus_state(): Promise<FocusState> {
  return commands.get_focus_state();
}

export function start_local_focus(
  blocklist: readonly FocusRule[],
  plannedMinutes: number | null | undefined,
  deviceId: string | null | undefined,
): Promise<FocusSession> {
  return commands.start_focus({
    id: crypto.randomUUID(),
    blocklist: clean_blocklist(blocklist),
    plannedMinutes: typeof plannedMinutes === "number" && plannedMinutes > 0 ? plannedMinutes : null,
    deviceId: deviceId ? deviceId : null,
  });
}

/** Ends the running session; the page sends "completed" or "cancelled". */
export function stop_local_focus(outcome?: FocusOutcome | string | null): Promise<FocusSession> {
  return commands.stop_focus({ outcome: outcome ? outcome : null });
}

export async function dismiss_warning(): Promise<void> {
  await commands.dismiss_focus_warning();
}

export function read_focus_sessions(limit = 5): Promise<FocusSession[]> {
  return commands.list_focus_sessions({ limit });
}

export function read_default_blocklist(): Promise<FocusRule[]> {
  return commands.get_focus_blocklist_cmd();
}

export async function save_default_blocklist(blocklist: readonly FocusRule[]): Promise<void> {
  await commands.save_focus_blocklist_cmd({ blocklist: clean_blocklist(blocklist) });
}

// ---------------------------------------------------------------------------
// Focus-session upload

export const UNSYNCED_SESSION_LIMIT = 100;

const MISSING_TARGET = "Set the API URL and token before syncing focus sessions.";

export const FOCUS_CONFLICT_OTHER_DEVICE =
  "The server already has a different focus session running — probably another device. Your session is still running and saved here; end the other one to sync it.";
export const FOCUS_CONFLICT_REJECTED =
  "The server rejected this session because another one is already running there. Your session keeps running locally and will sync once the other ends.";
export const FOCUS_CONFLICT_FOREIGN =
  "The server has a focus session running that did not start on this device. End it there, or from the device that started it.";

/**
 * The start body. It carries the session's own start time, so a session the
 * server first hears of after it began (or ended) keeps its true length and day.
 */
export function focus_start_body(session: FocusSession): Record<string, unknown> {
  const { id, plannedMinutes, deviceId, startedAt } = session;
  const blocklist = session.blocklist.length > 0 ? session.blocklist : null;
  return without_nulls<unknown>({ id, blocklist, plannedMinutes, deviceId, startedAt });
}

/**
 * The end time to send with the stop: the session's own, when it lies after its
 * start (the store writes both in one UTC form, so text order is time order).
 */
export function focus_stop_end(session: FocusSession): string | null {
  return session.endedAt !== null && session.endedAt > session.startedAt ? session.endedAt : null;
}

function focus_stop_body(outcome: string | null, endedAt: string | null): Record<string, string> {
  return without_nulls({ outcome, endedAt });
}

// Ends the user's running session on the server with this session's outcome.
async function stop_on_server(target: ServerTarget, session: FocusSession): Promise<void> {
  const endedAt = focus_stop_end(session);
  try {
    await record_request(target, "POST", "/focus/stop", focus_stop_body(session.outcome, endedAt), "non-empty");
  } catch (error) {
    if (has_code(error, NO_RUNNING_FOCUS)) return; // nothing left running there to end
    if (!(has_code(error, INVALID_TIME_RANGE) && endedAt !== null)) throw error;
    // The server would not take our end time (its clock disagrees): let it end the session now.
    await record_request(target, "POST", "/focus/stop", focus_stop_body(session.outcome, null), "non-empty");
  }
}

function server_session(reply: unknown): { id: unknown; ended: boolean } | null {
  const session = member(reply, "session");
  if (!session || typeof session !== "object" || Array.isArray(session)) return null;
  // Only an explicit null end means it still runs there.
  return { id: member(session, "id"), ended: member(session, "endedAt") !== null };
}

/** One upload pass of the unsynced focus sessions. */
export async function sync_focus_sessions(settings: SyncSettings): Promise<RecordSyncResult> {
  const target = server_target(settings, MISSING_TARGET);
  const result = empty_record_sync_result();
  const sessions = await commands.list_unsynced_focus_sessions_cmd({ limit: UNSYNCED_SESSION_LIMIT });
  if (sessions.length === 0) return result;

  let serverCurrent = server_session(await record_request(target, "GET", "/focus/current", undefined, false));
  const ended = sessions.filter((s) => s.endedAt !== null);
  const running = sessions.find((s) => s.endedAt === null) ?? null;

  await upload_finished(
    ended,
    async (session) => {
      const same = serverCurrent !== null && serverCurrent.id === session.id;
      if (!same) {
        const copy = server_session(await record_request(target, "POST", "/focus/start", focus_start_body(session), "non-empty"));
        if (!copy) throw new Error("The server did not return the focus session.");
        if (copy.ended) return;
      }
      await stop_on_server(target, session);
      serverCurrent = null;
    },
    (ids) => commands.mark_focus_sessions_synced_cmd({ ids }),
    result,
  );

  if (running && serverCurrent && serverCurrent.id === running.id) {
    result.pushedRunning = 1; // already current there: nothing to send while it runs
    return result;
  }
  // A session whose stop was refused still runs there; its refusal is reported
  // with it, and a new session is offered all the same.
  if (published_here(serverCurrent, sessions)) serverCurrent = null;
  if (running) {
    if (serverCurrent) {
      result.conflict = FOCUS_CONFLICT_OTHER_DEVICE;
    } else {
      await push_running(target, "/focus/start", focus_start_body(running), FOCUS_ALREADY_RUNNING, FOCUS_CONFLICT_REJECTED, result);
    }
  } else if (serverCurrent) {
    result.conflict = FOCUS_CONFLICT_FOREIGN;
  }
  return result;
}
