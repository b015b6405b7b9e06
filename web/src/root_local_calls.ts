// The local calls the root makes for the timer, focus sessions and privacy
// status, and the few texts of their results, in one place the root reaches.
import { commands } from "./lib/commands";
import type { FocusRule, PrivacyStatus, TimeEntry } from "./lib/records";

export interface Account {
  name?: string | null;
  email: string;
  timezone: string;
}

const two = (n: number) => String(n).padStart(2, "0");

function format_duration(seconds: number): string {
  const s = Number.isFinite(seconds) ? Math.max(0, Math.floor(seconds)) : 0;
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  return h > 0 ? `${h}:${two(m)}:${two(s % 60)}` : `${m}:${two(s % 60)}`;
}

// Fractions beyond milliseconds are cut: not every engine reads nine digits.
function time_ms(text: string | null | undefined): number {
  if (typeof text !== "string") return NaN;
  return Date.parse(text.replace(/(\.\d{3})\d+/, "$1"));
}

function span_seconds(start: string, end: string | null): number {
  const seconds = Math.round((time_ms(end) - time_ms(start)) / 1000);
  return Number.isNaN(seconds) ? 0 : Math.max(0, seconds);
}

const clean = (list: FocusRule[]) =>
  list.map((r) => ({ ruleType: r.ruleType, matchValue: r.matchValue.trim() })).filter((r) => r.matchValue !== "");

export const local_calls = {
  time_ms,
  format_duration,
  counted: (n: number, noun: string) => `${n} ${noun}${n === 1 ? "" : "s"}`,
  session_seconds: (session: { startedAt: string; endedAt: string | null }) =>
    session.endedAt === null ? 0 : span_seconds(session.startedAt, session.endedAt),
  greeting_line: (_account: Account | null) => "",

  read_privacy_status: async (): Promise<PrivacyStatus> => {
    try {
      return await commands.get_privacy_status();
    } catch {
      return { count: 0, refreshedAt: null };
    }
  },

  read_running_timer: () => commands.get_running_timer(),
  read_time_entries: (limit: number) => commands.list_time_entries({ limit }),
  read_cached_projects: () => commands.get_projects(),
  start_local_timer: (projectId: string | null, description: string) =>
    commands.start_timer({ id: crypto.randomUUID(), projectId: projectId || null, description: description.trim() || null }),
  stop_local_timer: () => commands.stop_timer(),
  timer_start_failure: (text: string) =>
    text === "TIMER_ALREADY_RUNNING" ? "A timer is already running on this device." : text,
  timer_stop_failure: (text: string) => (text === "NO_RUNNING_TIMER" ? "No timer was running." : text),
  timer_stopped_text: (stopped: TimeEntry, deviceId: string) => {
    const head = `Stopped after ${format_duration(span_seconds(stopped.startTime, stopped.endTime))}. Saved locally`;
    return deviceId !== "" ? `${head} — sync to publish it.` : `${head}.`;
  },

  read_focus_state: () => commands.get_focus_state(),
  read_focus_sessions: (limit: number) => commands.list_focus_sessions({ limit }),
  read_default_blocklist: () => commands.get_focus_blocklist_cmd(),
  save_default_blocklist: async (list: FocusRule[]) => {
    await commands.save_focus_blocklist_cmd({ blocklist: clean(list) });
  },
  start_local_focus: (list: FocusRule[], plannedMinutes: number | null, deviceId: string | null) =>
    commands.start_focus({
      id: crypto.randomUUID(),
      blocklist: clean(list),
      plannedMinutes: plannedMinutes !== null && plannedMinutes > 0 ? plannedMinutes : null,
      deviceId: deviceId || null,
    }),
  stop_local_focus: (outcome: string) => commands.stop_focus({ outcome: outcome || null }),
};
