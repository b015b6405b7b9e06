// Today's summary, the server's daily Pulse and its local cache, and the texts
// and colours made of them.
import { commands } from "../native/commands";
import type { TodaySummary } from "../native/records";
import { api_base, api_url, is_success, request_options, server_fetch, type HttpReply } from "./server";
import { forget_pulse_cache_text, load_pulse_cache_text, store_pulse_cache_text } from "../page/storage";
import { number_field, optional_number_field, record_fields, RecordShapeError } from "./server_records";
import type { SyncSettings } from "./sync_settings";

/** Today's server summary as the page keeps it under "kelvaratime.today". */
export interface PulseCache {
  date: string;
  pulse: number;
  totalSeconds: number;
  scoredSeconds: number;
  uncategorizedSeconds: number;
  /** index = hour of the day; that hour's Pulse or null */
  hourPulse: Array<number | null>;
  fetchedAt: string;
}

export { load_last_sync, store_last_sync } from "../page/storage";

/** What the root holds until the first status poll answers. */
export const EMPTY_TODAY_SUMMARY: TodaySummary = {
  date: "",
  activeSeconds: 0,
  topApps: [],
  appCount: 0,
  hours: [],
  currentSlot: 0,
  queued: 0,
};

export function read_today_summary(limit = 5): Promise<TodaySummary> {
  return commands.get_today_summary({ limit });
}

const two = (n: number) => String(n).padStart(2, "0");

/** The local calendar date of the moment, YYYY-MM-DD. */
export function local_date_text(moment: Date = new Date()): string {
  return `${moment.getFullYear()}-${two(moment.getMonth() + 1)}-${two(moment.getDate())}`;
}

// ---------------------------------------------------------------------------
// The stored cache

const is_finite = (x: unknown): x is number => typeof x === "number" && Number.isFinite(x);

export function load_pulse_cache(): PulseCache | null {
  const text = load_pulse_cache_text();
  if (text === null) return null;
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (!value || typeof value !== "object" || Array.isArray(value)) return null;
  const v = value as Record<string, unknown>;
  if (typeof v.date !== "string" || !is_finite(v.pulse)) return null;
  const seconds = (x: unknown) => (is_finite(x) ? x : 0);
  return {
    date: v.date,
    pulse: v.pulse,
    totalSeconds: seconds(v.totalSeconds),
    scoredSeconds: seconds(v.scoredSeconds),
    uncategorizedSeconds: seconds(v.uncategorizedSeconds),
    hourPulse: Array.isArray(v.hourPulse) ? v.hourPulse.map((x: unknown) => (is_finite(x) ? x : null)) : [],
    fetchedAt: typeof v.fetchedAt === "string" ? v.fetchedAt : "",
  };
}

export function store_pulse_cache(cache: PulseCache): void {
  store_pulse_cache_text(JSON.stringify(cache));
}

/** Drops the kept Pulse: it belongs to a session that has ended. */
export function forget_pulse_cache(): void {
  forget_pulse_cache_text();
}

// ---------------------------------------------------------------------------
// The fetch

export const PULSE_TEXTS = {
  signIn: "Sign in to see your Pulse.",
  offline: "Offline — showing what this device knows on its own.",
  status: (status: number) => `Could not read today's summary (${status}).`,
  noDay: "No summary for today yet — sync this device's blocks and check back.",
  unreadable: (reason: string) => `${reason} Today's Pulse is not shown; this device's own numbers are.`,
} as const;

async function json_or_absent(reply: HttpReply): Promise<Record<string, unknown> | null> {
  try {
    const value = await reply.json();
    return value && typeof value === "object" ? (value as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

const list_of = (body: Record<string, unknown> | null, key: string): unknown[] => {
  const value = body?.[key];
  return Array.isArray(value) ? value : [];
};

/** The day of the server's daily summary: its Pulse must be a number; missing seconds count as 0. */
export function read_daily_entry(value: unknown): Omit<PulseCache, "hourPulse" | "fetchedAt"> {
  const fields = record_fields(value, "daily summary");
  const date = fields.date;
  if (typeof date !== "string") throw new RecordShapeError('The server\'s daily summary has a "date" that is not text.');
  const total = optional_number_field(fields, "total", "daily summary", 0);
  const uncategorized = optional_number_field(fields, "uncategorized", "daily summary", 0);
  return {
    date,
    pulse: number_field(fields, "pulse", "daily summary"),
    totalSeconds: total,
    scoredSeconds: Math.max(0, total - uncategorized),
    uncategorizedSeconds: uncategorized,
  };
}

/** One hour of the server's timeline, or null when it is not one the page can read (that hour then shows none). */
export function read_hour(value: unknown): { hour: number; pulse: number | null } | null {
  if (!value || typeof value !== "object" || Array.isArray(value)) return null;
  const { hour, scoredSeconds, pulse } = value as Record<string, unknown>;
  if (typeof hour !== "number" || !Number.isInteger(hour) || hour < 0 || hour > 23) return null;
  if (!(typeof scoredSeconds === "number" && scoredSeconds > 0)) return { hour, pulse: null };
  return { hour, pulse: is_finite(pulse) ? pulse : null };
}

/**
 * Fetches today's Pulse and its hours, stores and answers it; fails with the
 * text to show. `current` says whether the session that asked is still the
 * page's: an answer that arrives after it ended is not stored.
 */
export async function fetch_pulse(
  settings: Pick<SyncSettings, "apiUrl" | "token">,
  current: () => boolean = () => true,
): Promise<PulseCache> {
  const base = api_base(settings.apiUrl);
  const token = settings.token.trim();
  if (base === "" || token === "") throw new Error(PULSE_TEXTS.signIn);
  const day = local_date_text();
  const query = `from=${day}&to=${day}`;
  const options = request_options("GET", token);

  let daily: HttpReply;
  let timeline: HttpReply;
  try {
    [daily, timeline] = await Promise.all([
      server_fetch(api_url(base, "/stats/daily", query), options),
      server_fetch(api_url(base, "/stats/timeline", query), options),
    ]);
  } catch {
    throw new Error(PULSE_TEXTS.offline);
  }
  if (!is_success(daily.status)) throw new Error(PULSE_TEXTS.status(daily.status));
  if (!is_success(timeline.status)) throw new Error(PULSE_TEXTS.status(timeline.status));

  const [dailyBody, timelineBody] = await Promise.all([json_or_absent(daily), json_or_absent(timeline)]);
  const entry = list_of(dailyBody, "days").find(
    (d): d is Record<string, unknown> => !!d && typeof d === "object" && (d as { date?: unknown }).date === day,
  );
  if (!entry) throw new Error(PULSE_TEXTS.noDay);

  let day_entry: Omit<PulseCache, "hourPulse" | "fetchedAt">;
  try {
    day_entry = read_daily_entry(entry);
  } catch (error) {
    if (!(error instanceof RecordShapeError)) throw error;
    throw new Error(PULSE_TEXTS.unreadable(error.message));
  }

  const hourPulse: Array<number | null> = Array.from({ length: 24 }, () => null);
  for (const item of list_of(timelineBody, "hours")) {
    const hour = read_hour(item);
    if (hour) hourPulse[hour.hour] = hour.pulse;
  }

  const cache: PulseCache = { ...day_entry, hourPulse, fetchedAt: new Date().toISOString() };
  if (current()) store_pulse_cache(cache);
  return cache;
}

// ---------------------------------------------------------------------------
// Reading the cache for a day

/** The day's Pulse: null without a cache, for another day, without scored time, or when it is no number. */
export function pulse_for_day(cache: PulseCache | null, date: string): number | null {
  if (!cache || cache.date !== date || !(cache.scoredSeconds > 0)) return null;
  return typeof cache.pulse === "number" && Number.isFinite(cache.pulse) ? cache.pulse : null;
}

export function hour_pulse_for_day(cache: PulseCache | null, date: string): Array<number | null> {
  return cache && cache.date === date ? cache.hourPulse : [];
}

// ---------------------------------------------------------------------------
// Age texts and colours

/** Whole seconds from the time to now, never below 0; null for no time or an unreadable one. */
function elapsed_seconds(time: string | null | undefined, now: Date): number | null {
  if (!time) return null;
  const at = Date.parse(time);
  if (Number.isNaN(at)) return null;
  return Math.max(0, Math.floor((now.getTime() - at) / 1000));
}

export function sync_age_text(lastSync: string | null | undefined, now: Date = new Date()): string {
  const s = elapsed_seconds(lastSync, now);
  if (s === null) return "Never synced";
  if (s < 60) return "Synced just now";
  if (s < 3600) return `Synced ${Math.floor(s / 60)} min ago`;
  if (s < 86400) return `Synced ${Math.floor(s / 3600)}h ago`;
  return `Synced ${Math.floor(s / 86400)}d ago`;
}

/** A note on an old Pulse; none for one younger than 5 minutes. */
export function pulse_age_note(cache: PulseCache | null, now: Date = new Date()): string | null {
  const s = elapsed_seconds(cache?.fetchedAt, now);
  if (s === null || s < 300) return null;
  if (s < 3600) return `Pulse as of ${Math.floor(s / 60)} min ago.`;
  if (s < 86400) return `Pulse as of ${Math.floor(s / 3600)}h ago.`;
  return `Pulse as of ${Math.floor(s / 86400)}d ago.`;
}

export function pulse_color(pulse: number): string {
  if (pulse >= 75) return "var(--level-2)";
  if (pulse >= 56) return "var(--level-1)";
  if (pulse >= 44) return "var(--level-0)";
  if (pulse >= 25) return "var(--level-neg1)";
  return "var(--level-neg2)";
}
