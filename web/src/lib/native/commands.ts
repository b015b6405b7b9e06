// The one typed module of the native commands. Every page caller goes through
// `commands.<name>(args)` (or `call`); nothing else in the page names a command.
//
// `COMMANDS` is written in the native listing's own terms (argument kinds, reply
// forms) so that a test can hold it against the listing the native build writes:
// a renamed command, a changed argument or a changed reply fails that test
// instead of failing at run time. The TypeScript types of the arguments and the
// replies are worked out from the same table.
import { invoke } from "./bridge";
import type {
  ActivityBlock,
  DeviceInfo,
  FirstRunInfo,
  FocusRule,
  FocusSession,
  FocusState,
  PrivacyRule,
  PrivacyStatus,
  Project,
  SecretStoreState,
  TimeEntry,
  TodaySummary,
  TraySnapshot,
} from "./records";

// "key: kind" for a required argument, "key?: kind" for one that may be missing or null.
export const COMMANDS = {
  // Activity and tracking
  list_activity: { reply: "ActivityBlock[]", args: ["limit?: integer"] },
  list_unsynced_activity: { reply: "ActivityBlock[]", args: ["limit?: integer"] },
  list_newest_unsynced_activity: { reply: "ActivityBlock[]", args: ["limit?: integer"] },
  mark_activity_synced: { reply: "null", args: ["ids: id list"] },
  mark_activity_excluded: { reply: "null", args: ["ids: id list"] },
  mark_activity_refused: { reply: "null", args: ["ids: id list"] },
  start_tracking: { reply: "null", args: [] },
  stop_tracking: { reply: "null", args: [] },
  get_tracking_status: { reply: "boolean", args: [] },
  get_today_summary: { reply: "TodaySummary", args: ["limit?: count"] },

  // Privacy rules, secrets, logs and device
  get_privacy_rules: { reply: "PrivacyRule[]", args: [] },
  get_privacy_status: { reply: "PrivacyStatus", args: [] },
  refresh_privacy_rules: { reply: "PrivacyStatus", args: ["apiUrl: text", "token?: text"] },
  secret_get: { reply: "string|null", args: ["key: text"] },
  secret_set: { reply: "null", args: ["key: text", "value: text"] },
  secret_delete: { reply: "null", args: ["key: text"] },
  secrets_available: { reply: "boolean", args: [] },
  secret_store_state: { reply: "SecretStoreState", args: [] },
  get_device_info: { reply: "DeviceInfo", args: [] },
  log_directory: { reply: "string", args: [] },
  reveal_log_directory: { reply: "null", args: [] },

  // Timer and projects
  start_timer: { reply: "TimeEntry", args: ["id: text", "projectId?: text", "description?: text"] },
  stop_timer: { reply: "TimeEntry", args: [] },
  get_running_timer: { reply: "TimeEntry|null", args: [] },
  list_time_entries: { reply: "TimeEntry[]", args: ["limit?: integer"] },
  list_unsynced_time_entries_cmd: { reply: "TimeEntry[]", args: ["limit?: integer"] },
  mark_time_entries_synced_cmd: { reply: "null", args: ["ids: id list"] },
  get_projects: { reply: "Project[]", args: [] },
  replace_projects_cache: { reply: "integer", args: ["projects: project list"] },

  // Focus sessions
  start_focus: {
    reply: "FocusSession",
    args: ["id: text", "blocklist?: rule list", "plannedMinutes?: integer", "deviceId?: text"],
  },
  stop_focus: { reply: "FocusSession", args: ["outcome?: text"] },
  list_focus_sessions: { reply: "FocusSession[]", args: ["limit?: integer"] },
  list_unsynced_focus_sessions_cmd: { reply: "FocusSession[]", args: ["limit?: integer"] },
  mark_focus_sessions_synced_cmd: { reply: "null", args: ["ids: id list"] },
  get_focus_state: { reply: "FocusState", args: [] },
  dismiss_focus_warning: { reply: "null", args: [] },
  get_focus_blocklist_cmd: { reply: "FocusRule[]", args: [] },
  save_focus_blocklist_cmd: { reply: "null", args: ["blocklist: rule list"] },

  // Window, tray and first run
  update_tray: { reply: "null", args: ["snapshot?: snapshot"] },
  get_tray_status: { reply: "boolean", args: [] },
  hide_to_tray: { reply: "boolean", args: [] },
  get_first_run_info: { reply: "FirstRunInfo", args: [] },
  quit_app: { reply: "never", args: [] },
} as const satisfies Record<string, { reply: string; args: readonly string[] }>;

export type CommandName = keyof typeof COMMANDS;

interface KindTypes {
  text: string;
  integer: number;
  count: number;
  flag: boolean;
  "id list": string[];
  "project list": Project[];
  "rule list": FocusRule[];
  snapshot: TraySnapshot;
}

interface ReplyTypes {
  null: null;
  boolean: boolean;
  integer: number;
  string: string;
  never: never;
  ActivityBlock: ActivityBlock;
  DeviceInfo: DeviceInfo;
  FirstRunInfo: FirstRunInfo;
  FocusRule: FocusRule;
  FocusSession: FocusSession;
  FocusState: FocusState;
  PrivacyRule: PrivacyRule;
  PrivacyStatus: PrivacyStatus;
  Project: Project;
  SecretStoreState: SecretStoreState;
  TimeEntry: TimeEntry;
  TodaySummary: TodaySummary;
}

type ReplyOfForm<F extends string> = F extends `${infer A}|null`
  ? ReplyOfForm<A> | null
  : F extends `${infer A}[]`
    ? ReplyOfForm<A>[]
    : F extends keyof ReplyTypes
      ? ReplyTypes[F]
      : never;

type ArgSpecs<N extends CommandName> = (typeof COMMANDS)[N]["args"][number];
type KindOf<S> = S extends `${string}: ${infer K}` ? (K extends keyof KindTypes ? KindTypes[K] : never) : never;
type RequiredArgs<N extends CommandName> = {
  [S in ArgSpecs<N> as S extends `${string}?: ${string}` ? never : S extends `${infer K}: ${string}` ? K : never]: KindOf<S>;
};
type OptionalArgs<N extends CommandName> = {
  [S in ArgSpecs<N> as S extends `${infer K}?: ${string}` ? K : never]?: KindOf<S> | null;
};

type Flat<T> = { [K in keyof T]: T[K] };
export type ArgsOf<N extends CommandName> = Flat<RequiredArgs<N> & OptionalArgs<N>>;
export type ReplyOf<N extends CommandName> = ReplyOfForm<(typeof COMMANDS)[N]["reply"]>;

// Commands whose every argument may be left out can be called without any.
type ArgList<N extends CommandName> = {} extends ArgsOf<N> ? [args?: ArgsOf<N>] : [args: ArgsOf<N>];

/** Calls a native command; rejects with the command's error text. */
export function call<N extends CommandName>(name: N, ...args: ArgList<N>): Promise<ReplyOf<N>> {
  return invoke<ReplyOf<N>>(name, (args[0] ?? {}) as Record<string, unknown>);
}

export type Commands = { [N in CommandName]: (...args: ArgList<N>) => Promise<ReplyOf<N>> };

/** One function per command: `commands.start_timer({ id, projectId, description })`. */
export const commands = Object.fromEntries(
  Object.keys(COMMANDS).map((name) => [name, (args?: Record<string, unknown>) => invoke(name, args ?? {})]),
) as unknown as Commands;

// ---------------------------------------------------------------------------
// The shell's extension commands that the page calls ("plugin:{area}|{name}").
// They are the shell's, not the command table's, so they are typed here by hand.

export type HttpHeaders = Array<[string, string]>;

export interface HttpClientConfig {
  method: string;
  url: string;
  headers: HttpHeaders;
  data: number[] | string | null;
  maxRedirections?: number;
  connectTimeout?: number;
}

export interface HttpResponseHead {
  status: number;
  statusText: string;
  url: string;
  headers: HttpHeaders;
  rid: number;
}

export interface UpdateOffer {
  rid: number;
  currentVersion: string;
  version: string;
  date: string | null;
  body: string | null;
}

interface ShellCommandTypes {
  "plugin:http|fetch": [{ clientConfig: HttpClientConfig }, number];
  "plugin:http|fetch_send": [{ rid: number }, HttpResponseHead];
  "plugin:http|fetch_read_body": [{ rid: number }, number[]];
  "plugin:http|fetch_cancel": [{ rid: number }, null];
  "plugin:log|log": [{ level: 1 | 2 | 3 | 4 | 5; message: string }, null];
  "plugin:opener|open_url": [{ url: string }, null];
  "plugin:notification|is_permission_granted": [Record<string, never>, boolean];
  "plugin:notification|request_permission": [Record<string, never>, "granted" | "denied"];
  "plugin:notification|notify": [{ options: { title: string; body?: string } }, null];
  "plugin:autostart|enable": [Record<string, never>, null];
  "plugin:autostart|disable": [Record<string, never>, null];
  "plugin:autostart|is_enabled": [Record<string, never>, boolean];
  "plugin:updater|check": [Record<string, never>, UpdateOffer | null];
  "plugin:updater|download_and_install": [{ rid: number; onEvent?: number }, null];
  "plugin:process|restart": [Record<string, never>, null];
  "plugin:process|exit": [{ code?: number }, null];
}

export type ShellCommandName = keyof ShellCommandTypes;

/** Calls one of the shell's extension commands; rejects with its error text. */
export function call_shell<N extends ShellCommandName>(
  name: N,
  args: ShellCommandTypes[N][0],
): Promise<ShellCommandTypes[N][1]> {
  return invoke<ShellCommandTypes[N][1]>(name, args as Record<string, unknown>);
}
