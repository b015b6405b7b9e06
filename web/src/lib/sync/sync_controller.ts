// The one place where server work is started and where its outcome becomes
// page state and status lines: the sync run, the account actions and the
// refreshers. It keeps no state of its own beyond the session generation: it
// reads the root's latest settings through a reference and writes the root's
// fields through their setters.
import type { AutoSyncInputs, SyncRunOutcome } from "./auto_sync";
import { type Dispatch, type SetStateAction, useEffect, useRef } from "react";
import {
  type Account,
  fetch_account,
  renew_session_token,
  sign_out_on_server,
  token_needs_renewal,
} from "./account";
import {
  type ActivitySyncResult,
  read_privacy_status,
  request_privacy_refresh,
  sync_activity,
} from "./activity_sync";
import { register_device } from "./device";
import { sync_focus_sessions } from "./focus_sync";
import { fetch_goal_progress, goal_notices } from "./goals";
import { fetch_pulse, forget_pulse_cache, type PulseCache, store_last_sync } from "./pulse";
import type { PrivacyStatus, Project } from "../native/records";
import { is_session_expired } from "./server";
import { load_notifications_enabled } from "../page/storage";
import {
  type DeviceProfile,
  KEYRING_LOCKED_SAVE_TEXT,
  KeyringLockedError,
  read_device_profile,
  save_sync_settings,
  type SyncSettings,
} from "./sync_settings";
import { type RecordSyncResult, refresh_projects, sync_time_entries } from "./timer_sync";
import { error_message, error_text, ok_message, type UiMessage } from "../page/ui_message";

type Setter<T> = Dispatch<SetStateAction<T>>;

/** The root's fields that the controller writes. */
export interface ControllerSetters {
  settings: Setter<SyncSettings>;
  deviceInfo: Setter<DeviceProfile | null>;
  account: Setter<Account | null>;
  syncing: Setter<boolean>;
  registering: Setter<boolean>;
  manualEntry: Setter<boolean>;
  cloudMsg: Setter<UiMessage | null>;
  sessionExpired: Setter<boolean>;
  privacy: Setter<PrivacyStatus>;
  privacyError: Setter<string | null>;
  lastSync: Setter<string | null>;
  cachedProjects: Setter<Project[]>;
  timerMsg: Setter<UiMessage | null>;
  focusMsg: Setter<UiMessage | null>;
  cached: Setter<PulseCache | null>;
  pulseNotice: Setter<string | null>;
  signingOut: Setter<boolean>;
}

/** The service calls, replaceable so the order of steps can be checked without a server. */
export const CONTROLLER_SERVICES = {
  token_needs_renewal: (token: string) => token_needs_renewal(token),
  renew_session_token,
  save_sync_settings,
  sync_activity,
  store_last_sync: (time: string) => store_last_sync(time),
  load_notifications_enabled,
  fetch_goal_progress,
  refresh_projects,
  sync_time_entries,
  sync_focus_sessions,
  fetch_pulse,
  forget_pulse_cache,
  request_privacy_refresh,
  read_privacy_status,
  read_device_profile,
  register_device,
  sign_out_on_server,
  fetch_account,
  now: () => new Date(),
};
export type ControllerServices = typeof CONTROLLER_SERVICES;

/** Shows one desktop notice at most once per key; absent where notices are not wired. */
export type NotifyOnce = (category: string, key: string, title: string, body: string) => Promise<unknown>;

export interface ControllerContext {
  set: ControllerSetters;
  /** the root's latest settings; the controller updates it with every settings write */
  settingsRef: { current: SyncSettings };
  deviceInfoRef: { current: DeviceProfile | null };
  /** whether the settings have loaded; nothing is saved over settings that never loaded */
  settingsLoadedRef: { current: boolean };
  poll_status: () => Promise<void>;
  refresh_timer: () => Promise<void>;
  refreshFocus: () => Promise<void>;
  notify_once?: NotifyOnce;
  services?: Partial<ControllerServices>;
}

export const PULSE_SIGN_IN_NOTICE = "Sign in to see your Pulse — everything else here is local.";
export const SIGNED_OUT_PULSE_NOTICE = "Signed out. Everything on this computer keeps working.";
export const SIGNED_OUT_REVOKED = "Signed out. This device's access has been revoked on the server.";
export const SIGNED_OUT_LOCALLY =
  "Signed out on this device. The server could not be reached to revoke access, so it lapses when the session expires.";

const s_unless_one = (n: number, noun: string, plural = `${noun}s`): string => `${n} ${n === 1 ? noun : plural}`;

/**
 * The server's words as a sentence of a status line: another sentence follows
 * them, so words that end without a stop ("Not Found") get one.
 */
export function server_sentence(text: string): string {
  const words = text.trim();
  return /[.!?\u2026]["'\u201d\u2019)\]]*$/u.test(words) ? words : `${words}.`;
}

/** The refused blocks of a run, one part per distinct text of the server, in the order first seen. */
export function refused_blocks_texts(refused: readonly string[]): string[] {
  const counts = new Map<string, number>();
  for (const text of refused) counts.set(text, (counts.get(text) ?? 0) + 1);
  return [...counts].map(([text, n]) =>
    n === 1
      ? `One block was not accepted and stays on this computer: ${server_sentence(text)}`
      : `${n} blocks were not accepted and stay on this computer: ${server_sentence(text)}`,
  );
}

/**
 * A run that the server took nothing of, because it refused what was sent
 * without the run telling the data apart from this device, is "refused"; one
 * that got anything up, or set blocks aside on evidence, has moved on.
 */
export function sync_run_outcome(result: Pick<ActivitySyncResult, "uploaded" | "refused" | "stoppedBy">): SyncRunOutcome {
  return result.stoppedBy !== null && result.uploaded === 0 && result.refused.length === 0 ? "refused" : "ok";
}

/** The status line of an activity upload. */
export function sync_result_text(
  result: Pick<ActivitySyncResult, "uploaded" | "excludedLocally" | "excludedByServer" | "refused" | "stoppedBy">,
): string {
  const refusedAny = result.refused.length > 0 || result.stoppedBy !== null;
  const parts = [
    result.uploaded > 0 ? `Synced ${s_unless_one(result.uploaded, "block")}.` : refusedAny ? "Nothing was accepted." : "Nothing to sync.",
  ];
  if (result.excludedLocally > 0) parts.push(`${result.excludedLocally} kept private by your rules — never uploaded.`);
  if (result.excludedByServer > 0) {
    parts.push(`The server also dropped ${result.excludedByServer} — your local rules were out of date.`);
  }
  parts.push(...refused_blocks_texts(result.refused));
  if (result.stoppedBy !== null) {
    parts.push(
      result.uploaded > 0
        ? `The rest stay queued until the server takes them; it answered: ${server_sentence(result.stoppedBy)}`
        : `Your activity stays queued until the server takes it; it answered: ${server_sentence(result.stoppedBy)}`,
    );
  }
  return parts.join(" ");
}

// The status lines of runs that ended on refusals with blocks still queued: a
// quiet run that goes through takes such a line away again, since it no longer holds.
const stopped_lines = new WeakSet<UiMessage>();

interface RecordTexts {
  synced: (n: number) => string;
  running: string;
  rejected: (text: string) => string;
}

export const TIME_ENTRY_TEXTS: RecordTexts = {
  synced: (n) => `Synced ${s_unless_one(n, "entry", "entries")}.`,
  running: "Running timer published.",
  rejected: (text) => `One entry was not accepted: ${server_sentence(text)}`,
};

export const FOCUS_SESSION_TEXTS: RecordTexts = {
  synced: (n) => `Synced ${s_unless_one(n, "focus session")}.`,
  running: "Running focus session published.",
  rejected: (text) => `One session was not accepted: ${server_sentence(text)}`,
};

/** The status line of a record upload, or null when there is nothing to report. */
export function record_sync_message(result: RecordSyncResult, texts: RecordTexts): UiMessage | null {
  const parts: string[] = [];
  if (result.uploaded > 0) parts.push(texts.synced(result.uploaded));
  if (result.pushedRunning > 0) parts.push(texts.running);
  for (const text of result.rejected) parts.push(texts.rejected(text));
  if (result.conflict) parts.push(result.conflict);
  if (parts.length === 0) return null;
  const kind = result.conflict || result.rejected.length > 0 ? "error" : "ok";
  return { kind, text: parts.join(" ") };
}

const has_token = (settings: SyncSettings): boolean => settings.token.trim() !== "";

export interface SyncController {
  /** Fails as the run failed; a run that did not fail answers how it ended, for the automatic sync's back-off. */
  runSync: (options: { silent: boolean }) => Promise<SyncRunOutcome>;
  onSync: () => Promise<void>;
  refreshRules: (settings: SyncSettings) => Promise<void>;
  refresh_pulse: (settings: SyncSettings) => Promise<void>;
  register_this_device: (settings: SyncSettings) => Promise<SyncSettings>;
  onRegister: () => Promise<void>;
  onSignedIn: (token: string, account: Account | null) => Promise<void>;
  onSignOut: () => Promise<void>;
  /** the account refresh of the start-up */
  refresh_account: (settings: SyncSettings) => Promise<void>;
  /** the project refresh of the start-up; a failure changes nothing */
  refresh_project_cache: (settings: SyncSettings) => Promise<void>;
}

/** Thrown inside a run or a registration that a sign-out has overtaken; never shown. */
class SessionEnded extends Error {}

/** What the controller keeps for the root's life: the session generation and the sign-out under way. */
export interface SessionState {
  /** raised whenever a session ends or begins; work of an older one writes nothing */
  generation: number;
  /** the sign-out under way, if any */
  signingOut: Promise<void> | null;
  /** the sync run under way, if any */
  running: Promise<unknown> | null;
}

export function new_session_state(): SessionState {
  return { generation: 0, signingOut: null, running: null };
}

export function make_sync_controller(ctx: ControllerContext, session: SessionState): SyncController {
  const svc: ControllerServices = { ...CONTROLLER_SERVICES, ...ctx.services };
  const { set, settingsRef } = ctx;

  const put_settings = (next: SyncSettings) => {
    settingsRef.current = next;
    set.settings(next);
  };

  // A sign-out raises the generation; work started under an earlier one must
  // not write the old session back (its token, its device, its results).
  // `still_current` asks whether the session current when it was made still is;
  // `guard` throws once it is not.
  const still_current = () => {
    const started = session.generation;
    return () => session.generation === started;
  };
  const as_guard = (current: () => boolean) => () => {
    if (!current()) throw new SessionEnded();
  };
  const guard = () => as_guard(still_current());
  // A save of work that belongs to a session: it writes nothing once that session has ended.
  const save_for = (settings: SyncSettings, check: () => void) => svc.save_sync_settings(settings, { before_write: check });
  // Account work needs loaded settings and no sign-out under way.
  const account_ready = () => ctx.settingsLoadedRef.current && session.signingOut === null;

  // A kept Pulse belongs to the session that fetched it.
  const forget_pulse = () => {
    set.cached(null);
    svc.forget_pulse_cache();
  };

  // Every answer is applied only while the session that asked is still the
  // page's. A refresher called as a step of larger work (a sign-in) is given
  // that work's session, not the one current when the step begins: after a
  // sign-out it sends nothing.
  const refresh_pulse = async (settings: SyncSettings, current: () => boolean = still_current()) => {
    if (!current()) return;
    if (!has_token(settings)) {
      set.pulseNotice(PULSE_SIGN_IN_NOTICE);
      return;
    }
    try {
      const cache = await svc.fetch_pulse(settings, current);
      if (!current()) return;
      set.cached(cache);
      set.pulseNotice(null);
    } catch (error) {
      if (current()) set.pulseNotice(error_text(error));
    }
  };

  const refreshRules = async (settings: SyncSettings, current: () => boolean = still_current()) => {
    if (!current()) return;
    try {
      const privacy = await svc.request_privacy_refresh(settings);
      if (!current()) return;
      set.privacy(privacy);
      set.privacyError(null);
    } catch (error) {
      if (!current()) return;
      set.privacyError(error_text(error));
      let privacy: PrivacyStatus;
      try {
        privacy = await svc.read_privacy_status();
      } catch {
        privacy = { count: 0, refreshedAt: null };
      }
      if (current()) set.privacy(privacy);
    }
  };

  const report_records = async (
    settings: SyncSettings,
    upload: (s: SyncSettings) => Promise<RecordSyncResult>,
    texts: RecordTexts,
    write: Setter<UiMessage | null>,
    reread: () => Promise<void>,
  ) => {
    if (!has_token(settings)) return;
    const current = still_current();
    let result: RecordSyncResult;
    try {
      result = await upload(settings);
    } catch (error) {
      if (current()) write(error_message(error_text(error)));
      return;
    }
    if (!current()) return;
    const message = record_sync_message(result, texts);
    if (message) write(message);
    await reread();
  };

  const deliver_goal_notices = async () => {
    const notify = ctx.notify_once;
    if (!notify || !svc.load_notifications_enabled()) return;
    try {
      const progress = await svc.fetch_goal_progress(settingsRef.current);
      for (const notice of goal_notices(progress.goals)) {
        await notify("goal", notice.key, notice.title, notice.body);
      }
    } catch {
      // Goal progress is a nicety: its failures never reach the user.
    }
  };

  const runSync = async (options: { silent: boolean }): Promise<SyncRunOutcome> => {
    // During a sign-out a run would carry the token being revoked.
    if (!account_ready()) return "ok";
    const run = run_sync(options);
    session.running = run;
    try {
      return await run;
    } finally {
      if (session.running === run) session.running = null;
    }
  };

  const run_sync = async ({ silent }: { silent: boolean }): Promise<SyncRunOutcome> => {
    const started = session.generation;
    const check = guard();
    let run: SyncSettings = settingsRef.current;
    set.syncing(true);
    if (!silent) set.cloudMsg(null);
    let failure: unknown = null;
    let succeeded = false;
    let outcome: SyncRunOutcome = "ok";
    try {
      if (svc.token_needs_renewal(run.token)) {
        const renewed = await svc.renew_session_token(run);
        check();
        if (renewed !== null) {
          run = { ...run, token: renewed };
          await save_for(run, check);
          check();
          // Only the token: what the user typed meanwhile stays.
          settingsRef.current = { ...settingsRef.current, token: renewed };
          set.settings((prev) => ({ ...prev, token: renewed }));
        }
      }
      await save_for(run, check);
      check();
      // The upload stops at its next request once the session has ended.
      const result = await svc.sync_activity(run, { check });
      check();
      set.sessionExpired(false);
      set.privacy(result.privacy);
      set.privacyError(result.ruleRefreshError);
      outcome = sync_run_outcome(result);
      const text = sync_result_text(result);
      const refused = result.refused.length > 0 || result.stoppedBy !== null;
      // Refused blocks are offered no more, and blocks the server will not take
      // yet stay queued without a word otherwise, so even a silent run says so.
      if (refused) {
        const line = error_message(text);
        if (result.stoppedBy !== null) stopped_lines.add(line);
        set.cloudMsg(line);
      } else if (!silent) set.cloudMsg({ kind: result.excludedByServer > 0 ? "error" : "ok", text });
      // The keyring that kept a quiet run from saving has opened again, or the server takes the blocks again.
      else set.cloudMsg((shown) => (shown?.text === KEYRING_LOCKED_SAVE_TEXT || (shown !== null && stopped_lines.has(shown)) ? null : shown));
      // A run that the server took nothing of has not synced.
      if (result.uploaded > 0 || result.stoppedBy === null) {
        const now = svc.now().toISOString();
        svc.store_last_sync(now);
        set.lastSync(now);
      }
      await ctx.poll_status();
      check();
      succeeded = true;
    } catch (error) {
      if (!(error instanceof SessionEnded)) {
        failure = error ?? new Error("The sync failed.");
        if (is_session_expired(error)) {
          set.sessionExpired(true);
          set.cloudMsg(error_message(error_text(error)));
        } else if (!silent || error instanceof KeyringLockedError) {
          // A quiet run says it too: its save every few minutes is what cannot be kept.
          set.cloudMsg(error_message(error_text(error)));
        }
      }
    }
    try {
      if (succeeded) await deliver_goal_notices();
      // After a sign-out the closing steps would fetch with the revoked token
      // and put the old account's Pulse and projects back on screen.
      if (session.generation === started) {
        try {
          const projects = await svc.refresh_projects(run);
          check();
          set.cachedProjects(projects);
        } catch (error) {
          if (error instanceof SessionEnded) throw error;
        }
        // The reporters use the run's settings, so a token renewed in this run is the one they send.
        await report_records(run, svc.sync_time_entries, TIME_ENTRY_TEXTS, set.timerMsg, ctx.refresh_timer);
        check();
        await report_records(run, svc.sync_focus_sessions, FOCUS_SESSION_TEXTS, set.focusMsg, ctx.refreshFocus);
        check();
        await refresh_pulse(run);
      }
    } catch (error) {
      if (!(error instanceof SessionEnded)) throw error;
    } finally {
      set.syncing(false);
    }
    if (failure !== null) throw failure;
    return outcome;
  };

  const register_this_device = async (settings: SyncSettings, check: () => void = guard()): Promise<SyncSettings> => {
    const profile = ctx.deviceInfoRef.current ?? (await svc.read_device_profile());
    ctx.deviceInfoRef.current = profile;
    set.deviceInfo(profile);
    check();
    const name = settings.deviceName.trim() || profile.name;
    const device = await svc.register_device(settings, { name, os: profile.os, timezone: profile.timezone });
    check();
    const next: SyncSettings = { ...settings, deviceId: device.id, deviceName: name, timezone: profile.timezone };
    await save_for(next, check);
    check();
    put_settings(next);
    return next;
  };

  const onRegister = async () => {
    if (!account_ready()) return;
    set.registering(true);
    set.cloudMsg(null);
    const current = still_current();
    try {
      const next = await register_this_device(settingsRef.current, as_guard(current));
      set.manualEntry(false);
      set.cloudMsg(ok_message(`Registered ${next.deviceName} — days are bucketed by ${next.timezone}.`));
    } catch (error) {
      // A refusal that comes back after a sign-out is the old session's.
      if (current()) set.cloudMsg(error_message(error_text(error)));
    } finally {
      set.registering(false);
    }
  };

  const onSignedIn = async (token: string, account: Account | null) => {
    if (!account_ready()) return;
    const signedIn: SyncSettings = { ...settingsRef.current, token };
    set.registering(true);
    try {
      try {
        await svc.save_sync_settings(signedIn);
      } catch (error) {
        // Not signed in on this computer: nothing was stored, so nothing is shown
        // as signed in, and the session the server just opened is ended there.
        set.cloudMsg(error_message(error_text(error)));
        void svc.sign_out_on_server(signedIn);
        return;
      }
      session.generation += 1;
      // Every step below belongs to this sign-in: once it is signed out, none
      // sends a request, and none shows or stores an answer.
      const current = still_current();
      put_settings(signedIn);
      forget_pulse();
      set.account(account ?? null);
      set.cloudMsg(null);
      set.sessionExpired(false);
      let used = signedIn;
      try {
        used = await register_this_device(signedIn, as_guard(current));
        set.cloudMsg(ok_message(`Signed in. This device is registered as ${used.deviceName}.`));
      } catch (error) {
        if (!current()) return;
        set.cloudMsg(error_message(`Signed in, but could not register this device: ${error_text(error)}`));
      }
      await refreshRules(used, current);
      await refresh_pulse(used, current);
    } finally {
      set.registering(false);
    }
  };

  const onSignOut = async () => {
    if (!account_ready()) return;
    const before = settingsRef.current;
    const signedOut: SyncSettings = { ...before, token: "", deviceId: "", deviceName: "" };
    // The session ends in the page before anything is awaited: from here on no
    // new run starts, and a run or registration under way writes nothing more.
    session.generation += 1;
    put_settings(signedOut);
    set.account(null);
    forget_pulse();
    set.sessionExpired(false);
    set.signingOut(true);
    let done: () => void = () => {};
    session.signingOut = new Promise<void>((resolve) => (done = resolve));
    try {
      // A run already sending with the old token finishes first, so nothing
      // after "Signed out" carries it.
      await session.running?.catch(() => {});
      const revoked = await svc.sign_out_on_server(before);
      try {
        await svc.save_sync_settings(signedOut, { forget: true });
      } catch (error) {
        // The stored token could not be removed: saying "signed out" would be
        // untrue. The page shows the session again, so "Sign out" can be retried.
        put_settings({ ...settingsRef.current, token: before.token, deviceId: before.deviceId, deviceName: before.deviceName });
        set.cloudMsg(error_message(error_text(error)));
        return;
      }
      set.pulseNotice(SIGNED_OUT_PULSE_NOTICE);
      set.cloudMsg(ok_message(revoked ? SIGNED_OUT_REVOKED : SIGNED_OUT_LOCALLY));
    } finally {
      session.signingOut = null;
      set.signingOut(false);
      done();
    }
  };

  return {
    runSync,
    onSync: async () => {
      try {
        await runSync({ silent: false });
      } catch {
        // already shown in the status line
      }
    },
    refreshRules: (settings) => refreshRules(settings),
    refresh_pulse: (settings) => refresh_pulse(settings),
    register_this_device: (settings) => register_this_device(settings),
    onRegister,
    onSignedIn,
    onSignOut,
    refresh_account: async (settings) => {
      const current = still_current();
      const account = await svc.fetch_account(settings);
      if (current()) set.account(account);
    },
    refresh_project_cache: async (settings) => {
      const current = still_current();
      try {
        const projects = await svc.refresh_projects(settings);
        if (current()) set.cachedProjects(projects);
      } catch {
        // the cached list stays
      }
    },
  };
}

/** The controller for the root, with the session state kept for the root's life. */
export function use_sync_controller(ctx: ControllerContext): SyncController {
  const session = useRef<SessionState | null>(null);
  session.current ??= new_session_state();
  return make_sync_controller(ctx, session.current);
}

/**
 * The three delayed refreshes once the settings have loaded: the rules, the
 * Pulse with the account, and the project cache. Each uses the settings read
 * when the load finished; a delay still pending at unmount is cancelled.
 */
export function use_startup_refreshes(
  settingsLoaded: boolean,
  settingsRef: { current: SyncSettings },
  controller: SyncController,
): void {
  const latest = useRef(controller);
  latest.current = controller;
  useEffect(() => {
    if (!settingsLoaded) return;
    const settings = settingsRef.current;
    const timers: Array<ReturnType<typeof setTimeout>> = [];
    // A sign-out (or sign-in) within the delay makes these settings stale: their
    // token must not be sent again, nor its account put back on screen.
    const later = (work: () => void) =>
      timers.push(setTimeout(() => settingsRef.current.token === settings.token && work(), STARTUP_DELAY_MS));
    if (has_token(settings)) {
      later(() => void latest.current.refreshRules(settings));
      later(() => {
        void latest.current.refresh_pulse(settings);
        void latest.current.refresh_account(settings);
      });
      if (settings.apiUrl.trim() !== "") later(() => void latest.current.refresh_project_cache(settings));
    } else {
      void latest.current.refresh_pulse(settings);
    }
    return () => timers.forEach(clearTimeout);
  }, [settingsLoaded, settingsRef]);
}

export const STARTUP_DELAY_MS = 3000;

/** What the automatic sync needs of the root at each render. */
export function auto_sync_inputs(
  root: { autoSyncEnabled: boolean; settings: SyncSettings; sessionExpired: boolean; syncing: boolean },
  queuedRef: { current: number },
  runSync: SyncController["runSync"],
): AutoSyncInputs {
  return {
    enabled: root.autoSyncEnabled,
    signedIn: has_token(root.settings) && !root.sessionExpired,
    registered: root.settings.deviceId.trim() !== "",
    syncing: root.syncing,
    queuedRef,
    runSync,
  };
}
