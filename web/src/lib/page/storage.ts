// The page's local-storage keys, each with its load/store pair. Local storage
// can be missing or refuse access (a locked-down web view, a full quota): every
// load answers its fallback then, and every store but the sync record's ignores
// the failure, because the in-memory value is still used.

export const STORAGE_KEYS = {
  sync: "kelvaratime.sync",
  today: "kelvaratime.today",
  lastSync: "kelvaratime.lastSync",
  firstRunSeen: "kelvaratime.firstRunSeen",
  autoSync: "kelvaratime.autoSync",
  notifications: "kelvaratime.notifications",
  notified: "kelvaratime.notified",
  debugMode: "kelvaratime.debugMode",
} as const;

/** The stored text, or null when absent or when storage cannot be read. */
export function read_item(key: string): string | null {
  try {
    return globalThis.localStorage.getItem(key);
  } catch {
    return null;
  }
}

/** Writes the text; throws when storage refuses it. */
export function write_item(key: string, value: string): void {
  globalThis.localStorage.setItem(key, value);
}

function write_item_quietly(key: string, value: string): void {
  try {
    write_item(key, value);
  } catch {
    // ignored: the caller goes on with its in-memory value
  }
}

function remove_item_quietly(key: string): void {
  try {
    globalThis.localStorage.removeItem(key);
  } catch {
    // ignored: nothing reads a value it cannot reach either
  }
}

// The sync record's text. Its write is the only one whose failure reaches the caller.
export const load_sync_record_text = (): string | null => read_item(STORAGE_KEYS.sync);
export const store_sync_record_text = (text: string): void => write_item(STORAGE_KEYS.sync, text);

// The Pulse cache's JSON text (parsed by the Pulse module).
export const load_pulse_cache_text = (): string | null => read_item(STORAGE_KEYS.today);
export const store_pulse_cache_text = (text: string): void => write_item_quietly(STORAGE_KEYS.today, text);
export const forget_pulse_cache_text = (): void => remove_item_quietly(STORAGE_KEYS.today);

/** The time the last sync run finished its upload, or null. */
export const load_last_sync = (): string | null => read_item(STORAGE_KEYS.lastSync);
export function store_last_sync(time: string = new Date().toISOString()): void {
  write_item_quietly(STORAGE_KEYS.lastSync, time);
}

export const load_first_run_seen = (): boolean => read_item(STORAGE_KEYS.firstRunSeen) === "1";
export const store_first_run_seen = (): void => write_item_quietly(STORAGE_KEYS.firstRunSeen, "1");

// Absent means on; only an exact "false" turns automatic sync off.
export const load_auto_sync_enabled = (): boolean => read_item(STORAGE_KEYS.autoSync) !== "false";
export const store_auto_sync_enabled = (on: boolean): void => write_item_quietly(STORAGE_KEYS.autoSync, String(on));

// Absent means off; only an exact "true" turns notifications on.
export const load_notifications_enabled = (): boolean => read_item(STORAGE_KEYS.notifications) === "true";
export const store_notifications_enabled = (on: boolean): void =>
  write_item_quietly(STORAGE_KEYS.notifications, String(on));

// The record of notices already shown, as JSON text (read by the notices module).
export const load_notified_text = (): string | null => read_item(STORAGE_KEYS.notified);
export const store_notified_text = (text: string): void => write_item_quietly(STORAGE_KEYS.notified, text);

export const load_debug_mode = (): boolean => read_item(STORAGE_KEYS.debugMode) === "true";
export const store_debug_mode = (on: boolean): void => write_item_quietly(STORAGE_KEYS.debugMode, String(on));
