// What each screen receives from the page root. The root owns every piece of
// state and every action; a screen only shows the state and calls the actions.
import type { Dispatch, SetStateAction } from "react";
import type { PulseCache } from "../lib/sync/pulse";
import type { Account, Greeting } from "../lib/sync/account";
import type {
  ActivityBlock,
  FocusRule,
  FocusSession,
  FocusState,
  PrivacyStatus,
  Project,
  TimeEntry,
  TodaySummary,
} from "../lib/native/records";
import type { DeviceProfile, SyncSettings } from "../lib/sync/sync_settings";
import type { UiMessage } from "../lib/page/ui_message";
import type { UpdateState } from "../lib/notices/updates";

export type Setter<T> = Dispatch<SetStateAction<T>>;

export interface TimerScreenProps {
  cachedProjects: Project[];
  timerProjectId: string;
  setTimerProjectId: Setter<string>;
  timerDescription: string;
  setTimerDescription: Setter<string>;
  runningTimer: TimeEntry | null;
  /** the 10 latest entries, latest first */
  timeEntries: TimeEntry[];
  timerElapsed: number;
  timerBusy: boolean;
  timerMsg: UiMessage | null;
  onStartTimer: () => void;
  onStopTimer: () => void;
}

export interface QuickStart {
  /** a focus session is running */
  running: boolean;
  busy: boolean;
  plannedMinutes: number | null;
  blocklistCount: number;
  onStart: () => void;
  /** shows the Focus tab */
  onOpen: () => void;
}

export interface TodayScreenProps {
  today: TodaySummary;
  pulse: number | null;
  hourPulse: Array<number | null>;
  cached: PulseCache | null;
  cachedIsToday: boolean;
  greeting: Greeting;
  pulseNote: string | null;
  quickStart: QuickStart;
}

export type FocusOutcome = "completed" | "cancelled";

export interface FocusScreenProps {
  focus: FocusState;
  focusElapsed: number;
  focusBusy: boolean;
  focusMsg: UiMessage | null;
  /** the 5 latest sessions */
  focusHistory: FocusSession[];
  blocklist: FocusRule[];
  setBlocklist: Setter<FocusRule[]>;
  /** the planned length as typed */
  plannedMinutes: string;
  setPlannedMinutes: Setter<string>;
  onStartFocus: () => void;
  onStopFocus: (outcome: FocusOutcome) => void;
  persistBlocklist: (blocklist: FocusRule[]) => void;
  refreshFocus: () => void;
}

export interface FirstRunScreenProps {
  onContinue: () => void;
}

export interface SettingsScreenProps {
  settings: SyncSettings;
  setSettings: Setter<SyncSettings>;
  account: Account | null;
  deviceInfo: DeviceProfile | null;
  detectedTimezone: string;
  timezoneMoved: boolean;
  accountZoneNote: string | null;
  /** a sync or a registration is under way */
  busy: boolean;
  syncing: boolean;
  registering: boolean;
  manualEntry: boolean;
  setManualEntry: Setter<boolean>;
  cloudMsg: UiMessage | null;
  setCloudMsg: Setter<UiMessage | null>;
  autostart: boolean;
  setAutostartState: Setter<boolean>;
  privacy: PrivacyStatus;
  privacyError: string | null;
  /** the blocks of the last status poll, newest first */
  blocks: ActivityBlock[];
  update: UpdateState;
  onCheckUpdates: () => void;
  onSignOut: () => void;
  onSignedIn: (token: string, account: Account | null) => void;
  onRegister: () => void;
  onSync: () => void;
  refreshRules: (settings: SyncSettings) => void;
  autoSyncEnabled?: boolean;
  onAutoSyncChange: (on: boolean) => void;
  notificationsEnabled?: boolean;
  onNotificationsChange: (on: boolean) => void;
  securityNotes: string[];
  trayAvailable?: boolean;
  onQuit: () => void;
  /** false until the sync settings have loaded: sign-in, sign-out, register and save stay off */
  settingsLoaded?: boolean;
  /** why they have not loaded */
  settingsLoadError?: string | null;
  /** a sign-out is under way */
  signingOut?: boolean;
}
