// Automatic sync: silent sync runs started by the page itself while signed in and
// registered, on an interval, when the queue fills, when the connection comes back
// and when the page is shown again after a long time hidden. Failed runs, and runs
// the server refused whole, back off.
import { useEffect, useRef } from "react";
import { load_auto_sync_enabled, store_auto_sync_enabled } from "../page/storage";

export { load_auto_sync_enabled, store_auto_sync_enabled };

export const AUTO_SYNC_INTERVAL_MS = 300_000;
export const AUTO_SYNC_MAX_BACKOFF_MS = 900_000;
export const AUTO_SYNC_QUEUE_FULL = 1000;
export const AUTO_SYNC_TICK_MS = 30_000;
export const AUTO_SYNC_FIRST_CHECK_MS = 10_000;

export interface AutoSyncInputs {
  enabled: boolean;
  signedIn: boolean;
  registered: boolean;
  syncing: boolean;
  queuedRef?: { current: number | null | undefined };
  runSync: (opts: { silent: boolean }) => Promise<SyncRunOutcome>;
}

/**
 * How a run that did not fail ended, as the back-off sees it. "refused": the
 * server took nothing, refusing what was sent without showing it was the data
 * and not this device; such a run comes back the same until the server changes
 * its mind, so it waits as long as a run that could not reach the server.
 */
export type SyncRunOutcome = "ok" | "refused";

export type AutoSyncTrigger = "came-online";
export type AutoSyncReason = "interval" | "queue-full" | "came-online" | "visible";

export interface AutoSyncCheck {
  enabled: boolean;
  signedIn: boolean;
  registered: boolean;
  syncing: boolean;
  online: boolean;
  queued: number;
  lastAttemptAt: number | null;
  failures: number;
  becameVisibleAfterMs: number | null;
  now: number;
  trigger?: AutoSyncTrigger | null;
}

export function auto_sync_backoff(failures: number): number {
  const k = Math.max(0, Math.floor(failures));
  return Math.min(AUTO_SYNC_MAX_BACKOFF_MS, 60_000 * 2 ** k);
}

/** Why a run should start now, or null for none; the first rule that applies decides. */
export function auto_sync_reason(c: AutoSyncCheck): AutoSyncReason | null {
  if (!c.enabled || !c.signedIn || !c.registered || c.syncing || !c.online) return null;
  if (c.lastAttemptAt === null) return "interval";
  const since = c.now - c.lastAttemptAt;
  if (since < auto_sync_backoff(c.failures)) return null;
  if (c.queued >= AUTO_SYNC_QUEUE_FULL) return "queue-full";
  if (since >= AUTO_SYNC_INTERVAL_MS) return "interval";
  if (c.trigger === "came-online") return "came-online";
  if (c.becameVisibleAfterMs !== null && c.becameVisibleAfterMs >= AUTO_SYNC_INTERVAL_MS) return "visible";
  return null;
}

/**
 * Starts the scheduler; `inputs` answers the latest inputs at each check.
 * Answers the function that stops it.
 */
export function start_auto_sync(inputs: () => AutoSyncInputs): () => void {
  let failures = 0;
  let lastAttemptAt: number | null = null;
  let hiddenSince: number | null = null;

  const check = (cause: { trigger?: AutoSyncTrigger; becameVisibleAfterMs?: number | null } = {}) => {
    try {
      const now = Date.now();
      const i = inputs();
      const reason = auto_sync_reason({
        enabled: i.enabled,
        signedIn: i.signedIn,
        registered: i.registered,
        syncing: i.syncing,
        online: globalThis.navigator?.onLine ?? true,
        queued: i.queuedRef?.current ?? 0,
        lastAttemptAt,
        failures,
        becameVisibleAfterMs: cause.becameVisibleAfterMs ?? null,
        now,
        trigger: cause.trigger ?? null,
      });
      if (reason === null) return;
      lastAttemptAt = now;
      i.runSync({ silent: true }).then(
        (outcome) => {
          failures = outcome === "refused" ? failures + 1 : 0;
        },
        () => {
          failures += 1;
        },
      );
    } catch {
      // a check never fails
    }
  };

  const on_online = () => check({ trigger: "came-online" });
  const on_visibility = () => {
    if (document.visibilityState === "hidden") {
      hiddenSince ??= Date.now();
      return;
    }
    const hiddenFor = hiddenSince === null ? null : Date.now() - hiddenSince;
    hiddenSince = null;
    check({ becameVisibleAfterMs: hiddenFor });
  };

  if (typeof document !== "undefined" && document.visibilityState === "hidden") hiddenSince = Date.now();
  const tick = setInterval(() => check(), AUTO_SYNC_TICK_MS);
  const first = setTimeout(() => check(), AUTO_SYNC_FIRST_CHECK_MS);
  globalThis.addEventListener?.("online", on_online);
  globalThis.document?.addEventListener("visibilitychange", on_visibility);
  return () => {
    clearInterval(tick);
    clearTimeout(first);
    globalThis.removeEventListener?.("online", on_online);
    globalThis.document?.removeEventListener("visibilitychange", on_visibility);
  };
}

/** The root's hook: the scheduler lives as long as the root and reads the latest inputs. */
export function use_auto_sync(inputs: AutoSyncInputs): void {
  const latest = useRef(inputs);
  latest.current = inputs;
  useEffect(() => start_auto_sync(() => latest.current), []);
}
