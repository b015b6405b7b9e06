// Desktop notifications and the notices shown only once. The switch and the
// ledger of shown notices live in local storage; the showing goes through the
// shell's notification extension.
import { useEffect } from "react";
import type { FocusSession } from "../native/records";
import { seconds_since } from "./root_values";
import {
  listen_hidden_to_tray,
  notification_permission_granted,
  notify,
  request_notification_permission as shell_request_permission,
} from "../shell/shell";
import {
  load_notifications_enabled,
  load_notified_text,
  store_notifications_enabled,
  store_notified_text,
} from "../page/storage";

export { load_notifications_enabled, store_notifications_enabled };

export const NOTICE_CATEGORIES = ["focus", "update", "goal", "tray"] as const;
export type NoticeCategory = (typeof NOTICE_CATEGORIES)[number];
export type NotificationLedger = Partial<Record<NoticeCategory, string[]>>;

/** Keys kept per category; the oldest drops out first. */
export const LEDGER_LIMIT = 50;

export const NOTIFICATIONS_BLOCKED = "Notifications are blocked in system settings.";

/**
 * The page's own permission state when it is already decided, else the
 * extension's answer.
 */
async function permission_granted(): Promise<boolean> {
  const page = globalThis.Notification?.permission;
  if (page === "granted") return true;
  if (page === "denied") return false;
  return notification_permission_granted();
}

/** True when permission is (or now becomes) granted; any failure is false. */
export async function request_notification_permission(): Promise<boolean> {
  try {
    if (await permission_granted()) return true;
    return (await shell_request_permission()) === "granted";
  } catch {
    return false;
  }
}

/** Shows a notification when switched on and permitted; false otherwise or on failure. */
export async function show_notification(title: string, body: string): Promise<boolean> {
  try {
    if (!load_notifications_enabled()) return false;
    if (!(await permission_granted())) return false;
    await notify(title, body);
    return true;
  } catch {
    return false;
  }
}

export function read_notification_ledger(): NotificationLedger {
  const text = load_notified_text();
  if (!text) return {};
  let stored: unknown;
  try {
    stored = JSON.parse(text);
  } catch {
    return {};
  }
  if (stored === null || typeof stored !== "object" || Array.isArray(stored)) return {};
  const ledger: NotificationLedger = {};
  for (const category of NOTICE_CATEGORIES) {
    const keys = (stored as Record<string, unknown>)[category];
    if (Array.isArray(keys) && keys.every((key) => typeof key === "string")) ledger[category] = keys as string[];
  }
  return ledger;
}

export function write_notification_ledger(ledger: NotificationLedger): void {
  store_notified_text(JSON.stringify(ledger));
}

// Each call reads the ledger only after the previous one has written it back, so
// overlapping calls can neither show one notice twice nor drop each other's keys.
let queue: Promise<unknown> = Promise.resolve();

/** How long one notice may keep the others waiting before it counts as not shown. */
export const NOTICE_WAIT_MS = 10_000;

function within_wait(shown: Promise<boolean>): Promise<boolean> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<boolean>((resolve) => {
    timer = setTimeout(() => resolve(false), NOTICE_WAIT_MS);
  });
  return Promise.race([shown, late]).finally(() => clearTimeout(timer));
}

function record_shown(category: NoticeCategory, key: string): void {
  // Read afresh: storage may have changed while the extension was asked.
  const ledger = read_notification_ledger();
  if (ledger[category]?.includes(key)) return;
  ledger[category] = [...(ledger[category] ?? []), key].slice(-LEDGER_LIMIT);
  write_notification_ledger(ledger);
}

// Notices the extension has not answered within the wait: it may still show
// them, so they are not asked for again meanwhile.
const undecided = new Set<string>();

/** True when the notice was shown now; a notice not shown is not recorded. */
export function notify_once(category: NoticeCategory, key: string, title: string, body: string): Promise<boolean> {
  const run = queue.then(async () => {
    const id = `${category}\n${key}`;
    if (undecided.has(id) || read_notification_ledger()[category]?.includes(key)) return false;
    const shown = show_notification(title, body);
    // An extension that never answers must not hold up every later notice.
    if (await within_wait(shown)) {
      record_shown(category, key);
      return true;
    }
    // A slow extension that shows the notice in the end has shown it all the
    // same: it is recorded then, in turn with the other calls.
    undecided.add(id);
    void shown.then((accepted) => {
      const late = queue.then(() => {
        undecided.delete(id);
        if (accepted) record_shown(category, key);
      });
      queue = late.catch(() => false);
    });
    return false;
  });
  queue = run.catch(() => false);
  return run.catch(() => false);
}

/**
 * The root's handler of the Settings switch: turning it on asks for permission
 * and keeps it on only when permission is granted.
 */
export async function change_notifications_enabled(
  value: boolean,
  set_enabled: (on: boolean) => void,
  set_error: (message: string) => void,
): Promise<void> {
  if (!value) {
    set_enabled(false);
    store_notifications_enabled(false);
    return;
  }
  const granted = await request_notification_permission();
  set_enabled(granted);
  store_notifications_enabled(granted);
  if (!granted) set_error(NOTIFICATIONS_BLOCKED);
}

// ---------------------------------------------------------------------------
// The three once-only notices

export const HIDDEN_TO_TRAY_KEY = "hidden-to-tray";

export function notify_hidden_to_tray(): Promise<boolean> {
  return notify_once(
    "tray",
    HIDDEN_TO_TRAY_KEY,
    "Still running",
    "Kelvara Time is in the system tray and still recording. Quit it from the tray menu.",
  );
}

export function focus_complete_body(minutes: number): string {
  return `${minutes} ${minutes === 1 ? "minute is" : "minutes are"} up — end it when you're ready.`;
}

export const FOCUS_CHECK_MS = 30_000;

type FocusFields = Pick<FocusSession, "id" | "startedAt" | "plannedMinutes">;

/** Whether the focus session has a planned length that has now passed. */
export function focus_complete(focus: FocusFields, now: number = Date.now()): boolean {
  if (!focus.id || !focus.startedAt || !focus.plannedMinutes) return false;
  return seconds_since(Date.parse(focus.startedAt), now) >= focus.plannedMinutes * 60;
}

/**
 * Checks at once and then every 30 s whether the running focus session has reached
 * its planned length, and raises its notice once. Answers the stop function; a
 * session without a planned length starts nothing.
 */
export function check_focus_complete(focus: FocusFields | null): () => void {
  if (!focus || !focus.id || !focus.startedAt || !focus.plannedMinutes) return () => {};
  const minutes = focus.plannedMinutes;
  const check = () => {
    if (focus_complete(focus)) void notify_once("focus", focus.id, "Focus session complete", focus_complete_body(minutes));
  };
  check();
  const timer = setInterval(check, FOCUS_CHECK_MS);
  return () => clearInterval(timer);
}

export function notify_update_available(version: string): Promise<boolean> {
  return notify_once(
    "update",
    version,
    "Update available",
    `Kelvara Time ${version} is ready to install from the footer.`,
  );
}

/**
 * The root's once-only notices: the first hide to the tray, the running focus
 * session reaching its planned length, and each newly available update version.
 */
export function use_once_only_notices(focus: FocusFields | null, update: { status: string; version?: string }): void {
  useEffect(() => {
    let live = true;
    let unlisten: (() => void) | null = null;
    listen_hidden_to_tray(() => void notify_hidden_to_tray()).then(
      (stop) => {
        if (live) unlisten = stop;
        else stop();
      },
      () => {},
    );
    return () => {
      live = false;
      unlisten?.();
    };
  }, []);

  const id = focus?.id ?? null;
  const startedAt = focus?.startedAt ?? null;
  const plannedMinutes = focus?.plannedMinutes ?? null;
  useEffect(
    () => (id && startedAt ? check_focus_complete({ id, startedAt, plannedMinutes }) : undefined),
    [id, startedAt, plannedMinutes],
  );

  useEffect(() => {
    if (update.status === "available" && update.version) void notify_update_available(update.version);
  }, [update]);
}
