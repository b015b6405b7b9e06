// The page root's values worked out from its state: the planned focus length,
// the tray snapshot, the footer line, the banners and notes.
import type { PulseCache } from "../sync/pulse";
import { sync_age_text } from "../sync/pulse";
import type { TraySnapshot } from "../native/records";
import type { UpdateState } from "./updates";

export const TABS = [
  { id: "today", label: "Today" },
  { id: "focus", label: "Focus" },
  { id: "timer", label: "Timer" },
  { id: "settings", label: "Settings" },
] as const;

export type TabId = (typeof TABS)[number]["id"];

/** The longest planned length, the same bound deep links have. */
/** The named fields of a record as a record of their own: a screen's share of the root's state. */
export function pick<T extends object, K extends keyof T>(from: T, keys: readonly K[]): Pick<T, K> {
  const out = {} as Pick<T, K>;
  for (const key of keys) out[key] = from[key];
  return out;
}

export const MAX_PLANNED_MINUTES = 480;

/**
 * The planned length as typed, read the way a lenient integer parser reads it
 * ("45 min" is 45, "1e3" is 1); null unless above 0. Kept within 1 to 480: a
 * longer number is no length the native side or the tray can take.
 */
export function focus_planned_minutes(text: string): number | null {
  const n = Number.parseInt(text, 10);
  if (!Number.isFinite(n) || n <= 0) return null;
  return Math.min(n, MAX_PLANNED_MINUTES);
}

/** Whole seconds from the time to now, never below 0; 0 for an unreadable time. */
export function seconds_since(time_ms: number, now: number = Date.now()): number {
  if (Number.isNaN(time_ms)) return 0;
  return Math.max(0, Math.floor((now - time_ms) / 1000));
}

export interface SnapshotInputs {
  pulse: number | null;
  cached: PulseCache | null;
  focusPlannedMinutes: number | null;
  lastSync: string | null;
  signedIn: boolean;
  registered: boolean;
}

/** The tray reads whole numbers only, so the Pulse goes out rounded. */
export function tray_snapshot(inputs: SnapshotInputs): TraySnapshot {
  return {
    pulse: inputs.pulse === null ? null : Math.round(inputs.pulse),
    pulseFetchedAt: inputs.cached ? inputs.cached.fetchedAt : null,
    focusPlannedMinutes: inputs.focusPlannedMinutes,
    lastSync: inputs.lastSync,
    signedIn: inputs.signedIn,
    registered: inputs.registered,
  };
}

export function same_snapshot(a: TraySnapshot | null, b: TraySnapshot): boolean {
  if (!a) return false;
  return (Object.keys(b) as Array<keyof TraySnapshot>).every((key) => a[key] === b[key]);
}

/** Whether two answers of the native side (JSON data) hold the same data. */
export function same_data(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const x = a as Record<string, unknown>;
  const y = b as Record<string, unknown>;
  const keys = Object.keys(x);
  if (keys.length !== Object.keys(y).length) return false;
  for (const key of keys) if (!Object.hasOwn(y, key) || !same_data(x[key], y[key])) return false;
  return true;
}

/**
 * A state update to `next` that keeps the value in place when `next` holds the
 * same data: a poll whose answer has not changed then renders nothing.
 */
export function kept_if_same<T>(next: T): (current: T) => T {
  return (current) => (same_data(current, next) ? current : next);
}

export interface FooterInputs {
  update: UpdateState;
  dashboardMsg: string | null;
  lastSync: string | null;
  queued: number;
  autoSyncEnabled: boolean;
  now?: Date;
}

export function footer_text(f: FooterInputs): string {
  switch (f.update.status) {
    case "downloading":
      return f.update.percent === null ? "Downloading update…" : `Downloading update… ${f.update.percent}%`;
    case "ready":
      return "Update installed — restarting…";
    case "error":
    case "installed":
      return f.update.message;
  }
  if (f.dashboardMsg) return f.dashboardMsg;
  return `${sync_age_text(f.lastSync, f.now)} · ${f.queued} queued${f.autoSyncEnabled ? " · auto" : ""}`;
}

export function session_expired_text(queued: number): string {
  return `Sync is paused — your session has expired. Sign in again in Settings to upload the ${queued} block${
    queued === 1 ? "" : "s"
  } waiting on this computer. Tracking has not stopped.`;
}

// The names of the one zone without offset. Engines differ in whether they
// map aliases to one name (newer ones keep the name as given), so this family,
// the one servers and computers most often spell apart, is listed here.
const UTC_NAMES = new Set(["UTC", "Etc/UTC", "UCT", "Etc/UCT", "Universal", "Etc/Universal", "Zulu", "Etc/Zulu"]);

function canonical_zone(name: string): string | null {
  if (UTC_NAMES.has(name)) return "UTC";
  try {
    return new Intl.DateTimeFormat("en-US", { timeZone: name }).resolvedOptions().timeZone;
  } catch {
    return null;
  }
}

/**
 * Whether two zone names name one zone. The server and this computer may spell
 * a zone differently ("UTC" and "Etc/UTC"), and telling the user those differ
 * would send them to change nothing.
 */
export function same_zone(a: string, b: string): boolean {
  if (a === b) return true;
  const ca = canonical_zone(a);
  return ca !== null && ca === canonical_zone(b);
}

export function account_zone_note(
  account: { timezone: string } | null,
  deviceInfo: { timezone: string } | null,
): string | null {
  // An account whose zone the server did not say has nothing to compare.
  if (!account || !deviceInfo || account.timezone === "" || same_zone(account.timezone, deviceInfo.timezone)) return null;
  return `Your account buckets days by ${account.timezone}; this computer is ${deviceInfo.timezone}. Set your account zone in the dashboard so Today lines up.`;
}
