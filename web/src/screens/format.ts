// Texts and figures of the Timer, Today and Focus screens. Pure functions over
// plain values, so the screens stay thin and every wording is checked in one table.

/** "{n} {noun}", with a plain "s" unless the count is exactly 1. */
export function counted(n: number, noun: string): string {
  return `${n} ${noun}${n === 1 ? "" : "s"}`;
}

function two(n: number): string {
  return String(n).padStart(2, "0");
}

/** A stopwatch text: "m:ss" below an hour, "h:mm:ss" above; hours never wrap into days. */
export function format_duration(seconds: number): string {
  const s = whole_seconds(seconds);
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const r = s % 60;
  return h > 0 ? `${h}:${two(m)}:${two(r)}` : `${m}:${two(r)}`;
}

/** A figure text: "{h}h {mm}m" from an hour on, else "{m}m"; a part minute is dropped. */
export function duration_text(seconds: number): string {
  const s = whole_seconds(seconds);
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  return h > 0 ? `${h}h ${two(m)}m` : `${m}m`;
}

function whole_seconds(seconds: number): number {
  return Number.isFinite(seconds) ? Math.max(0, Math.floor(seconds)) : 0;
}

// RFC 3339 as the native side writes it, and the forms the standard allows beside
// it. The fraction is cut to milliseconds before the engine reads it: engines differ
// on how many fraction digits their date reader takes, and the store writes up to 9.
const RFC3339 = /^(\d{4}-\d{2}-\d{2})[Tt ](\d{2}:\d{2}:\d{2})(?:\.(\d+))?([Zz]|[+-]\d{2}:\d{2})$/;

/** Milliseconds since the epoch of an RFC 3339 text, or NaN when it is not one. */
export function time_ms(text: string | null | undefined): number {
  if (typeof text !== "string") return NaN;
  const m = RFC3339.exec(text.trim());
  if (!m) return NaN;
  const fraction = (m[3] ?? "").slice(0, 3).padEnd(3, "0");
  const zone = m[4] === "z" || m[4] === "Z" ? "Z" : m[4];
  return Date.parse(`${m[1]}T${m[2]}.${fraction}${zone}`);
}

/** Seconds from start to end, to the nearest whole second (halves up); 0 when unreadable or negative. */
export function span_seconds(start: string, end: string): number {
  const a = time_ms(start);
  const b = time_ms(end);
  if (Number.isNaN(a) || Number.isNaN(b)) return 0;
  return Math.max(0, Math.round((b - a) / 1000));
}

/** A time entry's stored length; 0 while it runs. */
export function entry_seconds(entry: { startTime: string; endTime: string | null }): number {
  return entry.endTime == null ? 0 : span_seconds(entry.startTime, entry.endTime);
}

/** A focus session's stored length; 0 while it runs. */
export function session_seconds(session: { startedAt: string; endedAt: string | null }): number {
  return session.endedAt == null ? 0 : span_seconds(session.startedAt, session.endedAt);
}

/** The name of a cached project, for a time entry's project id. */
export function project_label(id: string | null | undefined, projects: readonly { id: string; name: string }[]): string {
  if (id == null || id === "") return "No project";
  return projects.find((p) => p.id === id)?.name ?? "Project not cached";
}

/**
 * The picked project id while the cache still holds that project, else "" (no
 * project): a pick that a refresh dropped is not sent with the next start.
 */
export function picked_project(id: string, projects: readonly { id: string }[]): string {
  return id === "" || projects.some((p) => p.id === id) ? id : "";
}

/** A stored time as a local time of day in the user's locale; the text itself when unreadable. */
export function local_time_of_day(text: string): string {
  const ms = time_ms(text);
  return Number.isNaN(ms) ? text : new Date(ms).toLocaleTimeString();
}

/** A stored time as a local date and time in the user's locale; the text itself when unreadable. */
export function local_date_time(text: string): string {
  const ms = time_ms(text);
  return Number.isNaN(ms) ? text : new Date(ms).toLocaleString();
}

/** The local wall-clock time "HH:MM" (24-hour) the given minutes after now. */
export function clock_after_minutes(minutes: number, now: Date = new Date()): string {
  // Counted on the instant, not on the wall clock, so a clock change in between
  // shows the time the clock on the wall will actually read.
  const then = new Date(now.getTime() + minutes * 60_000);
  return `${two(then.getHours())}:${two(then.getMinutes())}`;
}

// ---- Timer ------------------------------------------------------------------

export const TIMER_ALREADY_RUNNING = "TIMER_ALREADY_RUNNING";
export const NO_RUNNING_TIMER = "NO_RUNNING_TIMER";

/** The status line after a stop: the stored length, and whether a sync will publish it. */
export function timer_stopped_text(stopped: { startTime: string; endTime: string | null }, deviceId: string): string {
  const head = `Stopped after ${format_duration(entry_seconds(stopped))}. Saved locally`;
  return deviceId !== "" ? `${head} — sync to publish it.` : `${head}.`;
}

/** The error line of a failed start. */
export function timer_start_failure(text: string): string {
  return text === TIMER_ALREADY_RUNNING ? "A timer is already running on this device." : text;
}

/** The error line of a failed stop. */
export function timer_stop_failure(text: string): string {
  return text === NO_RUNNING_TIMER ? "No timer was running." : text;
}

// ---- Today ------------------------------------------------------------------

/** The sentence after the greeting. */
export function day_sentence(activeSeconds: number, appCount: number): string {
  if (activeSeconds === 0) return "Nothing tracked yet today. Start tracking and this fills in as you work.";
  return `${duration_text(activeSeconds)} across ${counted(appCount, "app")} so far, recorded on this computer.`;
}

/** The categorized share of today's Pulse summary, "—" when none is known for today. */
export function categorized_share(
  cached: { totalSeconds: number; scoredSeconds: number } | null,
  cachedIsToday: boolean,
): string {
  if (!cached || !cachedIsToday || !(cached.totalSeconds > 0)) return "—";
  // Math.round takes halves up, as the share should.
  return `${Math.round((100 * cached.scoredSeconds) / cached.totalSeconds)}%`;
}

/** The quick-start card's line under its title. */
export function quick_start_sub(running: boolean, blocklistCount: number, plannedMinutes: number | null, now: Date = new Date()): string {
  if (running) return "Open Focus to end it or see what has interrupted you.";
  const rules = blocklistCount === 0 ? "Nothing on your blocklist yet" : `Soft-blocks ${counted(blocklistCount, "rule")}`;
  const length = plannedMinutes != null ? ` · ends about ${clock_after_minutes(plannedMinutes, now)}` : " · open-ended";
  return rules + length;
}

/** The quick-start card's button label. */
export function quick_start_label(running: boolean, busy: boolean, plannedMinutes: number | null): string {
  if (running) return "Open";
  if (busy) return "Starting…";
  return plannedMinutes != null ? `${plannedMinutes} min` : "Start";
}

/** The tallest hour (at least 1), against which every slot is measured. */
export function ribbon_scale(hours: readonly number[]): number {
  return Math.max(1, ...hours);
}

/** An hour slot's height in pixels: the busiest hour is 24, every slot at least 2. */
export function slot_height(seconds: number, scale: number): number {
  return Math.max(2, Math.round((seconds / scale) * 24));
}

/** An hour slot's tooltip. */
export function slot_title(index: number, seconds: number, hourPulse: number | null | undefined): string {
  const pulse = typeof hourPulse === "number" ? ` · Pulse ${hourPulse}` : "";
  return `${two(index)}:00 · ${duration_text(seconds)}${pulse}`;
}

// ---- Focus ------------------------------------------------------------------

/** The plan part of the running session's note. */
export function focus_plan_text(plannedMinutes: number | null, elapsed: number): string {
  if (plannedMinutes == null) return "No planned length — runs until you end it.";
  const planned = plannedMinutes * 60;
  const over = Math.max(0, elapsed - planned);
  if (over > 0) return `${format_duration(over)} over your ${plannedMinutes}m plan`;
  return `${format_duration(Math.max(0, planned - elapsed))} left of ${plannedMinutes}m`;
}

/** The running session's note: plan, distractions and the rules it watches. */
export function focus_note(
  session: { plannedMinutes: number | null; distractionCount: number; blocklist: readonly unknown[] },
  elapsed: number,
): string {
  const rules = session.blocklist.length;
  const watching = rules === 0 ? " · nothing blocklisted" : ` · watching ${counted(rules, "rule")}`;
  return `${focus_plan_text(session.plannedMinutes, elapsed)} · ${counted(session.distractionCount, "distraction")}${watching}`;
}

/** The start-or-end shortcut as the user's keyboard labels it. */
export function shortcut_label(platform: string): string {
  return /Mac|iPhone|iPad/.test(platform) ? "⌘⇧F" : "Ctrl+Shift+F";
}

/** The sub line of a session in the history. */
export function session_sub(session: { distractionCount: number; plannedMinutes: number | null }): string {
  const plan = session.plannedMinutes != null ? ` · planned ${session.plannedMinutes}m` : "";
  return counted(session.distractionCount, "distraction") + plan;
}
