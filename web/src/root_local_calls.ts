// The local calls the root makes for the timer, focus sessions and privacy
// status, and the few texts of their results, in one place the root reaches.
import { greeting_line } from "./lib/account";
import { read_privacy_status } from "./lib/activity_sync";
import {
  read_default_blocklist,
  read_focus_sessions,
  read_focus_state,
  save_default_blocklist,
  start_local_focus,
  stop_local_focus,
} from "./lib/focus_sync";
import type { TimeEntry } from "./lib/records";
import { read_cached_projects, read_running_timer, read_time_entries, start_local_timer, stop_local_timer } from "./lib/timer_sync";

export type { Account } from "./lib/account";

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

export const local_calls = {
  time_ms,
  format_duration,
  counted: (n: number, noun: string) => `${n} ${noun}${n === 1 ? "" : "s"}`,
  session_seconds: (session: { startedAt: string; endedAt: string | null }) =>
    session.endedAt === null ? 0 : span_seconds(session.startedAt, session.endedAt),
  greeting_line,

  read_privacy_status,

  read_running_timer,
  read_time_entries,
  read_cached_projects,
  start_local_timer,
  stop_local_timer,
  timer_start_failure: (text: string) =>
    text === "TIMER_ALREADY_RUNNING" ? "A timer is already running on this device." : text,
  timer_stop_failure: (text: string) => (text === "NO_RUNNING_TIMER" ? "No timer was running." : text),
  timer_stopped_text: (stopped: TimeEntry, deviceId: string) => {
    const head = `Stopped after ${format_duration(span_seconds(stopped.startTime, stopped.endTime))}. Saved locally`;
    return deviceId !== "" ? `${head} — sync to publish it.` : `${head}.`;
  },

  read_focus_state,
  read_focus_sessions,
  read_default_blocklist,
  save_default_blocklist,
  start_local_focus,
  stop_local_focus,
};
