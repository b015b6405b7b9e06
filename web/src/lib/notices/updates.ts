// What the page knows about updates of the program: the checks of the feed, their
// schedule, and the install that the user starts from the footer.
import { useEffect, useRef } from "react";
import type { UpdateOffer } from "../native/commands";
import { error_text } from "../page/ui_message";
import { check_update, download_and_install, restart_app, type DownloadEvent } from "../shell/shell";

export type UpdateState =
  | { status: "idle" }
  | { status: "checking" }
  | { status: "available"; version: string; update: UpdateOffer }
  | { status: "check-failed"; message: string }
  | { status: "downloading"; percent: number | null }
  | { status: "ready" }
  // Installed and verified, but the restart request failed: the new version runs after a restart.
  | { status: "installed"; message: string }
  | { status: "error"; message: string };

export const IDLE_UPDATE: UpdateState = { status: "idle" };

export const UPDATE_FIRST_CHECK_MS = 30_000;
export const UPDATE_CHECK_INTERVAL_MS = 21_600_000;
export const UPDATE_BACKOFF_BASE_MS = 60_000;
export const UPDATE_MAX_BACKOFF_MS = 1_800_000;
export const UPDATE_TICK_MS = 30_000;

export const RESTART_NEEDED = "Update installed — restart Kelvara Time to use the new version.";

/** The failure's message, or "" when it carries none. */
function failure_message(error: unknown): string {
  if (error === null || error === undefined) return "";
  return error_text(error).trim();
}

/** One check of the feed; never fails. */
export async function check_for_update(): Promise<UpdateState> {
  try {
    const offer = await check_update();
    return offer ? { status: "available", version: offer.version, update: offer } : IDLE_UPDATE;
  } catch (error) {
    const message = failure_message(error);
    return { status: "check-failed", message: message ? `Could not check for updates: ${message}` : "Could not check for updates." };
  }
}

/** Whole percent of the bytes received, rounded halves upward and never above 100; null without a total. */
export function download_percent(done: number, total: number): number | null {
  if (!(total > 0)) return null;
  return Math.min(100, Math.floor((done / total) * 100 + 0.5));
}

/**
 * Downloads, verifies and installs the update, reporting progress through
 * `onState`, then restarts the program. Answers the final state; never fails.
 * "ready" is reported only once the updater has verified and installed the
 * download, not when the last byte arrived.
 */
export async function install_update(update: UpdateOffer, onState: (state: UpdateState) => void): Promise<UpdateState> {
  let total = 0;
  let done = 0;
  onState({ status: "downloading", percent: null });
  const on_event = (event: DownloadEvent) => {
    if (event.event === "Started") {
      total = event.data.contentLength ?? 0;
      onState({ status: "downloading", percent: null });
    } else if (event.event === "Progress") {
      done += event.data.chunkLength;
      onState({ status: "downloading", percent: download_percent(done, total) });
    }
    // "Finished" only ends the download; verifying and installing follow.
  };
  try {
    await download_and_install(update, on_event);
  } catch (error) {
    const message = failure_message(error);
    return { status: "error", message: message ? `Update failed: ${message}` : "Update failed." };
  }
  onState({ status: "ready" });
  try {
    await restart_app();
  } catch {
    return { status: "installed", message: RESTART_NEEDED };
  }
  return { status: "ready" };
}

export function update_check_backoff(failures: number): number {
  const k = Math.max(1, Math.floor(failures));
  return Math.min(UPDATE_MAX_BACKOFF_MS, UPDATE_BACKOFF_BASE_MS * 2 ** (k - 1));
}

export interface UpdateCheck {
  checking: boolean;
  lastCheckAt: number | null;
  failures: number;
  online: boolean;
  now: number;
  trigger?: "came-online" | null;
  mountedAt: number;
  /** An update is known and not given up: available, downloading, ready or installed. */
  found: boolean;
}

export type UpdateCheckReason = "first" | "interval" | "retry" | "came-online";

/** Whether the update is known and in hand, so that a check would only disturb it. */
export function update_in_hand(state: UpdateState): boolean {
  return ["available", "downloading", "ready", "installed"].includes(state.status);
}

export function update_check_reason(c: UpdateCheck): UpdateCheckReason | null {
  if (c.checking || c.found || !c.online) return null;
  if (c.lastCheckAt === null) return c.now - c.mountedAt >= UPDATE_FIRST_CHECK_MS ? "first" : null;
  const since = c.now - c.lastCheckAt;
  if (c.failures > 0) {
    if (c.trigger === "came-online") return since >= UPDATE_BACKOFF_BASE_MS ? "came-online" : null;
    return since >= update_check_backoff(c.failures) ? "retry" : null;
  }
  return since >= UPDATE_CHECK_INTERVAL_MS ? "interval" : null;
}

export interface UpdateCheckInputs {
  state: UpdateState;
  onState: (state: UpdateState) => void;
}

export interface UpdateChecks {
  /** A check the user asked for. */
  check_now(): Promise<UpdateState>;
  /** The install the user asked for; answers of checks begun before it are dropped. */
  install(update: UpdateOffer): Promise<UpdateState>;
  stop(): void;
}

/** The background schedule; `inputs` answers the latest state and setter at each decision. */
export function start_update_checks(inputs: () => UpdateCheckInputs): UpdateChecks {
  let failures = 0;
  let lastCheckAt: number | null = null;
  let checking = false;
  const mountedAt = Date.now();
  // Counts the checks and installs begun. A check's answer applies only while it
  // is the latest of them: a slow background answer must not put "Update to X"
  // back over a download that has started, nor over a newer check's answer.
  let begun = 0;

  const record = (answer: UpdateState, started: number) => {
    if (started !== begun) return;
    lastCheckAt = Date.now();
    failures = answer.status === "check-failed" ? failures + 1 : 0;
    inputs().onState(answer);
  };

  const decide = (trigger: "came-online" | null) => {
    try {
      const reason = update_check_reason({
        checking,
        lastCheckAt,
        failures,
        online: globalThis.navigator?.onLine ?? true,
        now: Date.now(),
        trigger,
        mountedAt,
        found: update_in_hand(inputs().state),
      });
      if (reason === null) return;
      checking = true;
      const started = ++begun;
      void check_for_update()
        .then((answer) => record(answer, started))
        .finally(() => {
          checking = false;
        });
    } catch {
      // the schedule goes on at the next decision
    }
  };

  const on_online = () => decide("came-online");
  const tick = setInterval(() => decide(null), UPDATE_TICK_MS);
  globalThis.addEventListener?.("online", on_online);

  return {
    async check_now() {
      const current = inputs().state;
      // A check now would offer the update being installed once more.
      if (["downloading", "ready", "installed"].includes(current.status)) return current;
      checking = true;
      const started = ++begun;
      try {
        inputs().onState({ status: "checking" });
        const answer = await check_for_update();
        record(answer, started);
        return started === begun ? answer : inputs().state;
      } finally {
        checking = false;
      }
    },
    async install(update) {
      begun += 1;
      const final = await install_update(update, (state) => inputs().onState(state));
      inputs().onState(final);
      return final;
    },
    stop() {
      clearInterval(tick);
      globalThis.removeEventListener?.("online", on_online);
    },
  };
}

/** The root's hook; answers `onCheckUpdates` and the footer's install. */
export function use_update_checks(inputs: UpdateCheckInputs): {
  onCheckUpdates: () => Promise<UpdateState>;
  onInstall: (update: UpdateOffer) => Promise<UpdateState>;
} {
  const latest = useRef(inputs);
  latest.current = inputs;
  const checks = useRef<UpdateChecks | null>(null);
  useEffect(() => {
    checks.current = start_update_checks(() => latest.current);
    return () => {
      checks.current?.stop();
      checks.current = null;
    };
  }, []);
  return {
    onCheckUpdates: () => checks.current?.check_now() ?? Promise.resolve(latest.current.state),
    onInstall: (update) => checks.current?.install(update) ?? Promise.resolve(latest.current.state),
  };
}

// ---------------------------------------------------------------------------
// Texts

/** The Settings "Updates" row. */
export function update_status_text(state: UpdateState): string {
  switch (state.status) {
    case "available":
      return `Version ${state.version} is available.`;
    case "checking":
      return "Checking for updates…";
    case "downloading":
      return state.percent === null ? "Downloading the update…" : `Downloading the update… ${state.percent}%`;
    case "ready":
      return "Update installed — restarting.";
    case "check-failed":
      return "Could not reach the update server. Retrying in the background.";
    case "installed":
    case "error":
      return state.message;
    default:
      return "This build is up to date.";
  }
}
