// The records that cross the command bridge, in the JSON form the native side
// writes and reads: camelCase keys (snake_case only in DeviceInfo), optional
// values as null. Times are RFC 3339 texts; ids are UUID texts.

export interface PrivacyStatus {
  count: number;
  refreshedAt: string | null;
}

export interface PrivacyRule {
  id: string;
  userId: string | null;
  ruleType: string;
  matchValue: string;
  mode: string;
  createdAt: string | null;
}

/** What the server's rule listing carries; only the native refresh reads it. */
export interface RulesEnvelope {
  rules: PrivacyRule[];
}

export interface ActivityBlock {
  id: string;
  appName: string;
  windowTitle: string;
  processName: string | null;
  startTime: string;
  endTime: string;
  durationSeconds: number;
  synced: boolean;
  excludedAt: string | null;
}

export interface TopApp {
  appName: string;
  seconds: number;
}

export interface TodaySummary {
  date: string;
  activeSeconds: number;
  topApps: TopApp[];
  appCount: number;
  hours: number[];
  currentSlot: number;
  queued: number;
}

export interface TimeEntry {
  id: string;
  projectId: string | null;
  description: string | null;
  startTime: string;
  endTime: string | null;
  source: string;
  createdAt: string;
  synced: boolean;
}

export interface Project {
  id: string;
  name: string;
  color: string | null;
  archived: boolean;
  createdAt: string | null;
}

export interface FocusRule {
  ruleType: "app" | "domain";
  matchValue: string;
}

export interface FocusSession {
  id: string;
  startedAt: string;
  endedAt: string | null;
  plannedMinutes: number | null;
  blocklist: FocusRule[];
  outcome: string | null;
  distractionCount: number;
  deviceId: string | null;
  createdAt: string;
  synced: boolean;
}

export interface FocusWarning {
  sessionId: string;
  appName: string;
  windowTitle: string;
  ruleType: string;
  matchValue: string;
  noticedAt: string;
  distractionCount: number;
}

export interface FocusState {
  session: FocusSession | null;
  warning: FocusWarning | null;
  watching: boolean;
}

/**
 * What the page tells the tray. The native reader refuses a `pulse` or
 * `focusPlannedMinutes` with a fraction, so both must be whole numbers.
 */
export interface TraySnapshot {
  pulse: number | null;
  pulseFetchedAt: string | null;
  focusPlannedMinutes: number | null;
  lastSync: string | null;
  signedIn: boolean;
  registered: boolean;
}

export type PermissionState = "not-required" | "asked-by-the-system" | "unavailable";

/**
 * The credential store now: it takes and hands out secrets ("usable"); it is
 * there but did not answer this time, locked or failing ("locked"); there is
 * none on this computer's session ("absent").
 */
export const SECRET_STORE_STATES = ["usable", "locked", "absent"] as const;
export type SecretStoreState = (typeof SECRET_STORE_STATES)[number];

/** Whether a reply is one of the states; anything else is no answer about the store. */
export function is_secret_store_state(value: unknown): value is SecretStoreState {
  return (SECRET_STORE_STATES as readonly unknown[]).includes(value);
}

export interface FirstRunPermission {
  key: string;
  name: string;
  why: string;
  state: PermissionState;
  settingsUrl: string | null;
}

export interface FirstRunInfo {
  os: string;
  permissions: FirstRunPermission[];
  facts: string[];
  databasePath: string;
}

export interface DeviceInfo {
  name: string;
  os: string;
  timezone: string | null;
  app_version: string;
  os_version: string;
  arch: string;
}
