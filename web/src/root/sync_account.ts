// Sync and account: the stored sync settings and their load, this device's
// profile, the account, the sync runs and their status lines, the privacy
// rules' state and the automatic sync. The sync controller does the work; this
// concern holds what it reads and writes, and hands it the other concerns'
// refreshers and status lines.
import { useEffect, useRef } from "react";
import type { PrivacyStatus } from "../lib/native/records";
import { notify_once, type NoticeCategory } from "../lib/notices/notifications";
import { account_zone_note, pick, same_zone } from "../lib/notices/root_values";
import { load_auto_sync_enabled, store_auto_sync_enabled } from "../lib/page/storage";
import { error_text, type UiMessage } from "../lib/page/ui_message";
import { end_session_on_server, type Account } from "../lib/sync/account";
import { read_privacy_status } from "../lib/sync/activity_sync";
import { use_auto_sync } from "../lib/sync/auto_sync";
import { load_last_sync } from "../lib/sync/pulse";
import {
  auto_sync_inputs,
  type SyncController,
  use_startup_refreshes,
  use_sync_controller,
} from "../lib/sync/sync_controller";
import {
  type DeviceProfile,
  EMPTY_SYNC_SETTINGS,
  KeyringLockedError,
  load_sync_settings,
  read_device_profile,
  save_sync_settings,
  secret_store_missing,
  SECURITY_NOTE_NO_SECRET_STORE,
  type SaveOptions,
  type SyncSettings,
} from "../lib/sync/sync_settings";
import type { SettingsScreenProps } from "../screens/types";
import type { Focus } from "./focus";
import { type Mounted, use_fields } from "./root_state";
import type { Timer } from "./timer";
import type { Today } from "./today";

/** How soon a failed load of the sync settings is tried again (a locked keyring is asked every 5 s). */
export const SETTINGS_RETRY_MS = 5000;

/** What the Settings screen says while the sync settings cannot be read. */
export function settings_load_failure(error: unknown): string {
  const head = `Could not read this computer's sync settings: ${error_text(error)}.`;
  if (error instanceof KeyringLockedError) {
    return `${head} Unlock it and they load by themselves; until then signing in, signing out and saving stay off, so nothing stored is overwritten.`;
  }
  return `${head} Signing in, signing out and saving stay off until they load, so nothing stored is overwritten. If the system keyring is locked, unlock it; Kelvara Time tries again every few seconds.`;
}

/**
 * The controller's saves end on the server an earlier sign-in that still waits
 * in the keyring, so that a sign-in or a sync run is not held up by it.
 */
const ROOT_SERVICES = {
  save_sync_settings: (settings: SyncSettings, options: SaveOptions = {}) =>
    save_sync_settings(settings, { end_session: end_session_on_server, ...options }),
};

const NO_PRIVACY: PrivacyStatus = { count: 0, refreshedAt: null };

function initial_sync() {
  return {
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
    account: null as Account | null,
    lastSync: load_last_sync(),
    sessionExpired: false,
    autoSyncEnabled: load_auto_sync_enabled(),
    securityNotes: [] as string[],
  };
}

export type SyncFields = ReturnType<typeof initial_sync>;

/** The fields, and the references through which the controller reads their latest values. */
export function use_sync_fields() {
  const [s, set] = use_fields(initial_sync);
  const settingsRef = useRef(s.settings);
  settingsRef.current = s.settings;
  const deviceInfoRef = useRef(s.deviceInfo);
  deviceInfoRef.current = s.deviceInfo;
  const settingsLoadedRef = useRef(s.settingsLoaded);
  settingsLoadedRef.current = s.settingsLoaded;

  const signedIn = s.settings.token.trim() !== "";
  // A device id of blanks is no registration.
  const registered = s.settings.deviceId.trim() !== "";
  const zoneNote = account_zone_note(s.account, s.deviceInfo);

  return { s, set, settingsRef, deviceInfoRef, settingsLoadedRef, signedIn, registered, zoneNote };
}

export type SyncAccount = ReturnType<typeof use_sync_fields>;

/**
 * The sync controller over this concern's fields and the other concerns'
 * refreshers and status lines; and its start-up refreshes, which wait for the
 * settings to load.
 */
export function use_sync(sync: SyncAccount, today: Today, timer: Timer, focus: Focus): SyncController {
  const controller = use_sync_controller({
    set: {
      ...sync.set,
      cachedProjects: timer.set.cachedProjects,
      timerMsg: timer.set.timerMsg,
      focusMsg: focus.set.focusMsg,
      cached: today.set.cached,
      pulseNotice: today.set.pulseNotice,
    },
    settingsRef: sync.settingsRef,
    deviceInfoRef: sync.deviceInfoRef,
    settingsLoadedRef: sync.settingsLoadedRef,
    poll_status: today.poll_status,
    refresh_timer: timer.refresh_timer,
    refreshFocus: focus.refreshFocus,
    notify_once: (category, key, title, body) => notify_once(category as NoticeCategory, key, title, body),
    services: ROOT_SERVICES,
  });
  use_startup_refreshes(sync.s.settingsLoaded, sync.settingsRef, controller);
  return controller;
}

/**
 * The settings at mount, and the note when there is no secret store. A failed
 * load is tried again until it succeeds: until then nothing may be saved over
 * the stored settings (an empty save would delete the stored sign-in).
 */
export function use_settings_load(sync: SyncAccount): void {
  const { set, settingsRef, settingsLoadedRef } = sync;
  useEffect(() => {
    let live = true;
    let retry: ReturnType<typeof setTimeout> | undefined;
    const load = () =>
      load_sync_settings(end_session_on_server).then(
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
          set.settingsLoadError(settings_load_failure(error));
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
  }, [set, settingsRef, settingsLoadedRef]);
}

/** This device's profile and the privacy rules' state, once at mount. */
export function use_device_loads(sync: SyncAccount, mounted: Mounted): void {
  const { set } = sync;
  useEffect(() => {
    void read_device_profile().then((profile) => mounted.current && set.deviceInfo(profile));
    void read_privacy_status().then((status) => mounted.current && set.privacy(status));
  }, [set, mounted]);
}

/** The automatic sync; it reads the latest inputs at each of its checks. */
export function use_root_auto_sync(sync: SyncAccount, queued: number, controller: SyncController): void {
  const queuedRef = useRef(0);
  queuedRef.current = queued;
  use_auto_sync(auto_sync_inputs(sync.s, queuedRef, controller.runSync));
}

/** This concern's share of what the Settings screen receives. */
export function sync_settings_props(sync: SyncAccount, controller: SyncController) {
  const { s, set } = sync;
  return {
    ...pick(s, [
      "settings",
      "account",
      "deviceInfo",
      "syncing",
      "registering",
      "manualEntry",
      "cloudMsg",
      "privacy",
      "privacyError",
      "autoSyncEnabled",
      "securityNotes",
      "settingsLoaded",
      "settingsLoadError",
      "signingOut",
    ]),
    setSettings: set.settings,
    detectedTimezone: s.deviceInfo?.timezone ?? "detecting…",
    timezoneMoved: s.settings.timezone !== "" && s.deviceInfo !== null && !same_zone(s.settings.timezone, s.deviceInfo.timezone),
    accountZoneNote: sync.zoneNote,
    busy: s.syncing || s.registering,
    setManualEntry: set.manualEntry,
    setCloudMsg: set.cloudMsg,
    onSignOut: () => void controller.onSignOut(),
    onSignedIn: (token: string, account: Account | null) => void controller.onSignedIn(token, account),
    onRegister: () => void controller.onRegister(),
    onSync: () => void controller.onSync(),
    refreshRules: (settings: SyncSettings) => void controller.refreshRules(settings),
    onAutoSyncChange: (on: boolean) => {
      set.autoSyncEnabled(on);
      store_auto_sync_enabled(on);
    },
  } satisfies Partial<SettingsScreenProps>;
}
