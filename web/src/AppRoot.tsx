// The page's root: it holds every piece of page state, loads it at mount,
// keeps it fresh by polling the native side while the page is visible, and
// hands state and actions to the screens. Every native or server call is
// asynchronous; its answer becomes state when it arrives.
import { useCallback, useEffect, useRef, useState, type Dispatch, type SetStateAction } from "react";
import { type Account, greeting_parts } from "./lib/sync/account";
import { read_privacy_status } from "./lib/sync/activity_sync";
import { commands } from "./lib/native/commands";
import {
  read_default_blocklist,
  read_focus_sessions,
  read_focus_state,
  save_default_blocklist,
  start_local_focus,
  stop_local_focus,
} from "./lib/sync/focus_sync";
import {
  EMPTY_TODAY_SUMMARY,
  hour_pulse_for_day,
  load_last_sync,
  load_pulse_cache,
  local_date_text,
  pulse_age_note,
  pulse_for_day,
  read_today_summary,
  type PulseCache,
} from "./lib/sync/pulse";
import type {
  ActivityBlock,
  FocusRule,
  FocusSession,
  FocusState,
  PrivacyStatus,
  Project,
  TimeEntry,
  TodaySummary,
} from "./lib/native/records";
import {
  account_zone_note,
  focus_planned_minutes,
  footer_text,
  pick,
  same_snapshot,
  same_zone,
  seconds_since,
  session_expired_text,
  TABS,
  tray_snapshot,
  type TabId,
} from "./lib/notices/root_values";
import { open_dashboard, read_autostart, send_tray_snapshot } from "./lib/shell/shell_bridges";
import { focus_start_failure, use_shell_events } from "./lib/shell/shell_events";
import { auto_sync_inputs, use_startup_refreshes, use_sync_controller } from "./lib/sync/sync_controller";
import {
  load_auto_sync_enabled,
  load_first_run_seen,
  load_notifications_enabled,
  store_auto_sync_enabled,
  store_first_run_seen,
} from "./lib/page/storage";
import {
  type DeviceProfile,
  EMPTY_SYNC_SETTINGS,
  load_sync_settings,
  read_device_profile,
  secret_store_missing,
  SECURITY_NOTE_NO_SECRET_STORE,
  type SyncSettings,
} from "./lib/sync/sync_settings";
import {
  read_cached_projects,
  read_running_timer,
  read_time_entries,
  start_local_timer,
  stop_local_timer,
} from "./lib/sync/timer_sync";
import { error_message, error_text, ok_message, type UiMessage } from "./lib/page/ui_message";
import { change_notifications_enabled, type NoticeCategory, notify_once, use_once_only_notices } from "./lib/notices/notifications";
import { use_auto_sync } from "./lib/sync/auto_sync";
import { IDLE_UPDATE, use_update_checks, type UpdateState } from "./lib/notices/updates";
import {
  counted,
  format_duration,
  picked_project,
  session_seconds,
  time_ms,
  timer_start_failure,
  timer_stop_failure,
  timer_stopped_text,
} from "./screens/format";
import { FirstRunScreen } from "./screens/FirstRunScreen";
import { FocusScreen } from "./screens/FocusScreen";
import { TimerScreen } from "./screens/TimerScreen";
import { TodayScreen } from "./screens/TodayScreen";
import { SettingsScreen } from "./screens/SettingsScreen";
import { ScreenBoundary } from "./screens/ScreenBoundary";
import type { FocusOutcome } from "./screens/types";

export const POLL_MS = 2000;
/** How soon a failed load of the sync settings is tried again. */
export const SETTINGS_RETRY_MS = 5000;

/** What the Settings screen says while the sync settings cannot be read. */
export function settings_load_failure(reason: string): string {
  return `Could not read this computer's sync settings: ${reason}. Signing in, signing out and saving stay off until they load, so nothing stored is overwritten. If the system keyring is locked, unlock it; Kelvara Time tries again every few seconds.`;
}
const STOPWATCH_MS = 1000;
const EMPTY_FOCUS: FocusState = { session: null, warning: null, watching: false };
const NO_PRIVACY: PrivacyStatus = { count: 0, refreshedAt: null };

/** Whether the document is visible; follows its visibility changes. */
export function use_page_visible(): boolean {
  const [visible, setVisible] = useState(() => document.visibilityState !== "hidden");
  useEffect(() => {
    const follow = () => setVisible(document.visibilityState !== "hidden");
    document.addEventListener("visibilitychange", follow);
    follow();
    return () => document.removeEventListener("visibilitychange", follow);
  }, []);
  return visible;
}

/**
 * Reads a screen's records together and hands each to its setter; a failure of
 * any read becomes the screen's message and sets nothing.
 */
async function show_all<T extends unknown[]>(
  reads: [...{ [K in keyof T]: Promise<T[K]> }],
  setters: { [K in keyof T]: (value: T[K]) => void },
  fail: (message: UiMessage) => void,
): Promise<void> {
  try {
    const values = await Promise.all(reads);
    values.forEach((value, i) => setters[i](value));
  } catch (error) {
    fail(error_message(error_text(error)));
  }
}

type Setters<T> = { [K in keyof T]-?: Dispatch<SetStateAction<T[K]>> };

// One state hook per field, in the fixed order of the record's keys.
function use_fields<T extends object>(initial: () => T): [T, Setters<T>] {
  const [first] = useState(initial);
  const values = {} as T;
  // One record of setters for the component's life: a new record at every render
  // would re-run every effect that depends on it at every render (the mount loads
  // among them, which would then overwrite the working blocklist in a loop).
  const setters = useRef({} as Setters<T>).current;
  for (const key of Object.keys(first) as Array<keyof T>) {
    // The set of keys never changes, so the hooks are called in the same order on every render.
    const [value, set] = useState(first[key]);
    values[key] = value;
    setters[key] = set;
  }
  return [values, setters];
}

/** Every field of the page's state with its initial value. */
function initial_state() {
  return {
    activeTab: "today" as TabId,
    firstRunSeen: load_first_run_seen(),
    tracking: false,
    blocks: [] as ActivityBlock[],
    pollError: null as string | null,
    cloudMsg: null as UiMessage | null,
    settings: EMPTY_SYNC_SETTINGS as SyncSettings,
    settingsLoaded: false,
    /** why the settings could not be loaded; account actions stay off meanwhile */
    settingsLoadError: null as string | null,
    signingOut: false,
    deviceInfo: null as DeviceProfile | null,
    syncing: false,
    registering: false,
    manualEntry: false,
    privacy: NO_PRIVACY,
    privacyError: null as string | null,
    cachedProjects: [] as Project[],
    timerProjectId: "",
    timerDescription: "",
    runningTimer: null as TimeEntry | null,
    timeEntries: [] as TimeEntry[],
    timerElapsed: 0,
    timerBusy: false,
    timerMsg: null as UiMessage | null,
    focus: EMPTY_FOCUS,
    blocklist: [] as FocusRule[],
    plannedMinutes: "25",
    focusElapsed: 0,
    focusBusy: false,
    focusMsg: null as UiMessage | null,
    focusHistory: [] as FocusSession[],
    today: EMPTY_TODAY_SUMMARY as TodaySummary,
    cached: load_pulse_cache() as PulseCache | null,
    pulseNotice: null as string | null,
    account: null as Account | null,
    lastSync: load_last_sync(),
    dashboardMsg: null as string | null,
    update: IDLE_UPDATE as UpdateState,
    sessionExpired: false,
    autostart: false,
    autoSyncEnabled: load_auto_sync_enabled(),
    trayAvailable: true,
    securityNotes: [] as string[],
    notificationsEnabled: load_notifications_enabled(),
  };
}

export type RootState = ReturnType<typeof initial_state>;

/** Runs every period while the page is visible, first at once; stops while hidden. */
function use_visible_interval(visible: boolean, period: number, work: () => void): void {
  const latest = useRef(work);
  latest.current = work;
  useEffect(() => {
    if (!visible) return;
    latest.current();
    const timer = setInterval(() => latest.current(), period);
    return () => clearInterval(timer);
  }, [visible, period]);
}

/** A stopwatch over a start time: 0 without one, still while hidden, else now and every second. */
function use_stopwatch(startedAt: string | null, visible: boolean, set: (seconds: number) => void): void {
  useEffect(() => {
    if (startedAt === null) {
      set(0);
      return;
    }
    if (!visible) return;
    const start = time_ms(startedAt);
    const tick = () => set(seconds_since(start));
    tick();
    const timer = setInterval(tick, STOPWATCH_MS);
    return () => clearInterval(timer);
  }, [startedAt, visible, set]);
}

/** The line after a focus session ended: its stored length and its distractions. */
export function focus_ended_text(ended: FocusSession): string {
  const n = ended.distractionCount;
  const tail = n === 0 ? "nothing on your blocklist came up." : `${counted(n, "distraction")}.`;
  return `Focus ended after ${format_duration(session_seconds(ended))} — ${tail}`;
}

export function AppRoot() {
  const pageVisible = use_page_visible();
  const [s, set] = use_fields(initial_state);

  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const settingsRef = useRef(s.settings);
  settingsRef.current = s.settings;

  // -------------------------------------------------------------------------
  // Operations

  // Polls overlap when the bridge is slow; an answer older than one already
  // applied is dropped, so the pill never flips back to a stale state.
  const pollsStarted = useRef(0);
  const pollApplied = useRef(0);
  const poll_status = useCallback(async (): Promise<void> => {
    const poll = ++pollsStarted.current;
    const answers = await Promise.allSettled([
      commands.get_tracking_status(),
      commands.list_activity({ limit: 40 }),
      read_today_summary(6),
    ]);
    if (!mounted.current || poll < pollApplied.current) return;
    pollApplied.current = poll;
    const [tracking, blocks, today] = answers;
    if (tracking.status === "fulfilled" && blocks.status === "fulfilled" && today.status === "fulfilled") {
      set.tracking(tracking.value === true);
      set.blocks(blocks.value);
      set.today(today.value);
      set.pollError(null);
      return;
    }
    const failure = answers.find((a): a is PromiseRejectedResult => a.status === "rejected");
    set.pollError(error_text(failure?.reason));
  }, [set]);

  const toggle_tracking = useCallback(async () => {
    try {
      await (s.tracking ? commands.stop_tracking() : commands.start_tracking());
    } catch (error) {
      set.pollError(error_text(error));
      return;
    }
    await poll_status();
  }, [s.tracking, set, poll_status]);

  const refresh_timer = useCallback(
    () => show_all([read_running_timer(), read_time_entries(10)], [set.runningTimer, set.timeEntries], set.timerMsg),
    [set],
  );

  const refreshFocus = useCallback(
    () => show_all([read_focus_state(), read_focus_sessions(5)], [set.focus, set.focusHistory], set.focusMsg),
    [set],
  );

  const focusPlannedMinutes = focus_planned_minutes(s.plannedMinutes);

  const onStartFocus = useCallback(async () => {
    set.focusBusy(true);
    set.focusMsg(null);
    try {
      await start_local_focus(s.blocklist, focusPlannedMinutes, s.settings.deviceId || null);
    } catch (error) {
      set.focusMsg(error_message(focus_start_failure(error_text(error))));
    }
    await refreshFocus();
    set.focusBusy(false);
  }, [s.blocklist, focusPlannedMinutes, s.settings.deviceId, set, refreshFocus]);

  const onStopFocus = useCallback(
    async (outcome: FocusOutcome) => {
      set.focusBusy(true);
      set.focusMsg(null);
      try {
        set.focusMsg(ok_message(focus_ended_text(await stop_local_focus(outcome))));
      } catch (error) {
        const text = error_text(error);
        set.focusMsg(error_message(text === "NO_RUNNING_FOCUS" ? "No focus session was running." : text));
      }
      await refreshFocus();
      set.focusBusy(false);
    },
    [set, refreshFocus],
  );

  const persistBlocklist = useCallback(
    async (list: FocusRule[]) => {
      try {
        await save_default_blocklist(list);
        set.focusMsg(ok_message("Saved as your default blocklist."));
      } catch (error) {
        set.focusMsg(error_message(error_text(error)));
      }
    },
    [set],
  );

  const on_start_timer = useCallback(async () => {
    set.timerBusy(true);
    set.timerMsg(null);
    try {
      // Not a project that a refresh has dropped from the cache (the tray's start
      // comes here while the Timer screen, which resets such a pick, is not shown).
      const project = picked_project(s.timerProjectId, s.cachedProjects);
      set.runningTimer(await start_local_timer(project || null, s.timerDescription));
      set.timerDescription("");
    } catch (error) {
      set.timerMsg(error_message(timer_start_failure(error_text(error))));
    }
    await refresh_timer();
    set.timerBusy(false);
  }, [s.timerProjectId, s.cachedProjects, s.timerDescription, set, refresh_timer]);

  const on_stop_timer = useCallback(async () => {
    set.timerBusy(true);
    set.timerMsg(null);
    try {
      const stopped = await stop_local_timer();
      set.runningTimer(null);
      set.timerMsg(ok_message(timer_stopped_text(stopped, settingsRef.current.deviceId)));
    } catch (error) {
      set.timerMsg(error_message(timer_stop_failure(error_text(error))));
    }
    await refresh_timer();
    set.timerBusy(false);
  }, [set, refresh_timer]);

  const deviceInfoRef = useRef(s.deviceInfo);
  deviceInfoRef.current = s.deviceInfo;
  const settingsLoadedRef = useRef(s.settingsLoaded);
  settingsLoadedRef.current = s.settingsLoaded;
  const controller = use_sync_controller({
    set,
    settingsRef,
    deviceInfoRef,
    settingsLoadedRef,
    poll_status,
    refresh_timer,
    refreshFocus,
    notify_once: (category, key, title, body) => notify_once(category as NoticeCategory, key, title, body),
  });
  use_startup_refreshes(s.settingsLoaded, settingsRef, controller);

  const on_open_dashboard = useCallback(async () => {
    set.dashboardMsg(await open_dashboard());
  }, [set]);

  use_shell_events({
    setActiveTab: set.activeTab,
    focusBusy: s.focusBusy,
    focusRunning: s.focus.session !== null,
    onStartFocus,
    onStopFocus,
    timerRunning: s.runningTimer !== null,
    onStartTimer: on_start_timer,
    onStopTimer: on_stop_timer,
    openDashboard: on_open_dashboard,
    syncing: s.syncing,
    registering: s.registering,
    deviceId: s.settings.deviceId,
    onSync: controller.onSync,
    pollStatus: poll_status,
    blocklist: s.blocklist,
    startLocalFocus: start_local_focus,
    refreshFocus,
    setFocusMsg: set.focusMsg,
  });

  // -------------------------------------------------------------------------
  // Mount, in order

  // Settings, and the note when there is no secret store. A failed load is
  // tried again until it succeeds: until then nothing may be saved over the
  // stored settings (an empty save would delete the stored sign-in).
  useEffect(() => {
    let live = true;
    let retry: ReturnType<typeof setTimeout> | undefined;
    const load = () =>
      load_sync_settings().then(
        (loaded) => {
          if (!live) return;
          settingsRef.current = loaded;
          settingsLoadedRef.current = true;
          set.settings(loaded);
          set.settingsLoadError(null);
          set.settingsLoaded(true);
        },
        (error) => {
          if (!live) return;
          set.settingsLoadError(settings_load_failure(error_text(error)));
          retry = setTimeout(load, SETTINGS_RETRY_MS);
        },
      );
    void load();
    void secret_store_missing().then((missing) => {
      if (live && missing) set.securityNotes([SECURITY_NOTE_NO_SECRET_STORE]);
    });
    return () => {
      live = false;
      clearTimeout(retry);
    };
  }, [set]);

  useEffect(() => {
    let live = true;
    void read_autostart().then((on) => live && set.autostart(on));
    return () => {
      live = false;
    };
  }, [set]);

  use_visible_interval(pageVisible, POLL_MS, () => void poll_status());

  useEffect(() => {
    void read_device_profile().then((profile) => mounted.current && set.deviceInfo(profile));
    void read_privacy_status().then((status) => mounted.current && set.privacy(status));
    commands.get_tray_status().then(
      (available) => mounted.current && set.trayAvailable(available !== false),
      () => {},
    );
  }, [set]);

  // The timer data and the project cache, again once the settings have loaded.
  useEffect(() => {
    void refresh_timer();
    read_cached_projects().then(
      (projects) => mounted.current && set.cachedProjects(projects),
      () => {},
    );
  }, [s.settingsLoaded, refresh_timer, set]);

  use_stopwatch(s.runningTimer?.startTime ?? null, pageVisible, set.timerElapsed);

  use_visible_interval(pageVisible, POLL_MS, () => void refreshFocus());

  useEffect(() => {
    read_default_blocklist().then(
      (list) => mounted.current && set.blocklist(list),
      () => {},
    );
  }, [set]);

  use_stopwatch(s.focus.session?.startedAt ?? null, pageVisible, set.focusElapsed);

  use_once_only_notices(s.focus.session, s.update);
  // Its answer is the manual check, for the Settings screen's "Check now".
  const updateChecks = use_update_checks({ state: s.update, onState: set.update });
  const on_install_update = () => {
    if (s.update.status === "available") void updateChecks.onInstall(s.update.update);
  };

  // Automatic sync reads the latest inputs at each of its checks.
  const queuedRef = useRef(0);
  queuedRef.current = s.today.queued;
  use_auto_sync(auto_sync_inputs(s, queuedRef, controller.runSync));

  // -------------------------------------------------------------------------
  // Values worked out at every render

  const day = s.today.date !== "" ? s.today.date : local_date_text();
  const pulse = pulse_for_day(s.cached, day);
  const hourPulse = hour_pulse_for_day(s.cached, day);
  const signedIn = s.settings.token.trim() !== "";
  // A device id of blanks is no registration.
  const registered = s.settings.deviceId.trim() !== "";
  const zoneNote = account_zone_note(s.account, s.deviceInfo);

  // The tray hears of every change of what only the page knows.
  const snapshot = tray_snapshot({
    pulse,
    cached: s.cached,
    focusPlannedMinutes,
    lastSync: s.lastSync,
    signedIn,
    registered,
  });
  const sentSnapshot = useRef<typeof snapshot | null>(null);
  useEffect(() => {
    if (same_snapshot(sentSnapshot.current, snapshot)) return;
    sentSnapshot.current = snapshot;
    void send_tray_snapshot(snapshot);
  });

  // -------------------------------------------------------------------------
  // Rendering

  if (!s.firstRunSeen) {
    const onContinue = () => {
      store_first_run_seen();
      set.firstRunSeen(true);
    };
    return <FirstRunScreen onContinue={onContinue} />;
  }

  const focusRunning = s.focus.session !== null;
  let body = null;
  if (s.activeTab === "today") {
    body = (
      <TodayScreen
        today={s.today}
        pulse={pulse}
        hourPulse={hourPulse}
        cached={s.cached}
        cachedIsToday={s.cached !== null && s.cached.date === day}
        greeting={greeting_parts(s.account)}
        pulseNote={pulse === null ? (zoneNote ?? s.pulseNotice) : pulse_age_note(s.cached)}
        quickStart={{
          running: focusRunning,
          busy: s.focusBusy,
          plannedMinutes: focusPlannedMinutes,
          blocklistCount: s.blocklist.length,
          onStart: () => void onStartFocus(),
          onOpen: () => set.activeTab("focus"),
        }}
      />
    );
  } else if (s.activeTab === "focus") {
    body = (
      <FocusScreen
        {...pick(s, ["focus", "focusElapsed", "focusBusy", "focusMsg", "focusHistory", "blocklist", "plannedMinutes"])}
        setBlocklist={set.blocklist}
        setPlannedMinutes={set.plannedMinutes}
        onStartFocus={() => void onStartFocus()}
        onStopFocus={(outcome) => void onStopFocus(outcome)}
        persistBlocklist={(list) => void persistBlocklist(list)}
        refreshFocus={() => void refreshFocus()}
      />
    );
  } else if (s.activeTab === "settings") {
    const onNotificationsChange = (on: boolean) =>
      change_notifications_enabled(on, set.notificationsEnabled, (message) => set.cloudMsg(error_message(message)));
    body = (
      <SettingsScreen
        {...pick(s, [
          "settings",
          "account",
          "deviceInfo",
          "syncing",
          "registering",
          "manualEntry",
          "cloudMsg",
          "autostart",
          "privacy",
          "privacyError",
          "blocks",
          "update",
          "autoSyncEnabled",
          "notificationsEnabled",
          "securityNotes",
          "trayAvailable",
          "settingsLoaded",
          "settingsLoadError",
          "signingOut",
        ])}
        setSettings={set.settings}
        detectedTimezone={s.deviceInfo?.timezone ?? "detecting…"}
        timezoneMoved={s.settings.timezone !== "" && s.deviceInfo !== null && !same_zone(s.settings.timezone, s.deviceInfo.timezone)}
        accountZoneNote={zoneNote}
        busy={s.syncing || s.registering}
        setManualEntry={set.manualEntry}
        setCloudMsg={set.cloudMsg}
        setAutostartState={set.autostart}
        onCheckUpdates={() => void updateChecks.onCheckUpdates()}
        onSignOut={() => void controller.onSignOut()}
        onSignedIn={(token, account) => void controller.onSignedIn(token, account)}
        onRegister={() => void controller.onRegister()}
        onSync={() => void controller.onSync()}
        refreshRules={(settings) => void controller.refreshRules(settings)}
        onAutoSyncChange={(on) => {
          set.autoSyncEnabled(on);
          store_auto_sync_enabled(on);
        }}
        onNotificationsChange={(on) => void onNotificationsChange(on)}
        onQuit={() => void commands.quit_app().catch(() => {})}
      />
    );
  } else if (s.activeTab === "timer") {
    body = (
      <TimerScreen
        {...pick(s, [
          "cachedProjects",
          "timerProjectId",
          "timerDescription",
          "runningTimer",
          "timeEntries",
          "timerElapsed",
          "timerBusy",
          "timerMsg",
        ])}
        setTimerProjectId={set.timerProjectId}
        setTimerDescription={set.timerDescription}
        onStartTimer={() => void on_start_timer()}
        onStopTimer={() => void on_stop_timer()}
      />
    );
  }

  return (
    <div className="panel">
      <nav className="panel__bar" aria-label="Sections">
        <div className="panel__tabs">
          {TABS.map((tab) => (
            <button
              key={tab.id}
              type="button"
              className={tab.id === s.activeTab ? "tab tab--active" : "tab"}
              aria-current={tab.id === s.activeTab ? "page" : undefined}
              onClick={() => set.activeTab(tab.id)}
            >
              {tab.label}
            </button>
          ))}
        </div>
        <button
          type="button"
          className={s.tracking ? "tracking-pill tracking-pill--on" : "tracking-pill"}
          title={s.tracking ? "Stop tracking" : "Start tracking"}
          onClick={() => void toggle_tracking()}
        >
          <span className="tracking-pill__dot" aria-hidden="true" />
          {s.tracking ? "Tracking" : "Paused"}
        </button>
      </nav>
      <main className="panel__body">
        {s.sessionExpired && (
          <p className="msg msg--error" role="alert">
            {session_expired_text(s.today.queued)}
          </p>
        )}
        {s.pollError !== null && (
          <p className="msg msg--error" role="alert">
            {s.pollError}
          </p>
        )}
        <ScreenBoundary key={s.activeTab} name={TABS.find((tab) => tab.id === s.activeTab)?.label ?? s.activeTab}>
          {body}
        </ScreenBoundary>
      </main>
      <footer className="panel__footer">
        <span className="panel__footer-text">
          {footer_text({
            update: s.update,
            dashboardMsg: s.dashboardMsg,
            lastSync: s.lastSync,
            queued: s.today.queued,
            autoSyncEnabled: s.autoSyncEnabled,
          })}
        </span>
        {s.update.status === "available" ? (
          <button type="button" className="link" onClick={() => void on_install_update()}>
            Update to <bdi>{s.update.version}</bdi>
          </button>
        ) : (
          <button type="button" className="link" onClick={() => void on_open_dashboard()}>
            Open dashboard
          </button>
        )}
      </footer>
    </div>
  );
}
