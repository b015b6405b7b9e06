// Activity upload: privacy rules decide which unsynced blocks may leave this
// computer; the rest go to the server in pages, and every block of a page is then
// marked synced, excluded or (when the server refuses it on its own) refused in
// the local store, so the next listing moves on.
import { rejection_text } from "../native/bridge";
import { commands } from "../native/commands";
import type { ActivityBlock, PrivacyRule, PrivacyStatus } from "../native/records";
import {
  api_base,
  api_url,
  body_text,
  is_success,
  page_log,
  redact_log_text,
  refusal_of,
  request_options,
  server_fetch,
  session_error_from_body,
} from "./server";
import { PAGE_SIZE, SCHEMA_VERSION, type SyncSettings } from "./sync_settings";
import { close_run, new_send_state, type PageSender, send_page, SendingStopped, type UploadAnswer } from "./upload_refusals";

// ---------------------------------------------------------------------------
// Privacy-rule matching. It must agree with the program's own matcher on every
// rule (tests/rule_cases.json runs against both): a block the program would have
// recorded is held back here by the same rules, no more and no fewer.

const EDGE_WHITE_SPACE = /^\p{White_Space}+|\p{White_Space}+$/gu;
const WHITE_SPACE = /\p{White_Space}/u;

/** Trims Unicode white space (String.prototype.trim differs: it trims U+FEFF but not U+0085). */
function trim_unicode(text: string): string {
  // Most names and titles have nothing to trim; white space is never a surrogate half.
  if (text === "" || (!WHITE_SPACE.test(text[0]!) && !WHITE_SPACE.test(text[text.length - 1]!))) return text;
  return text.replace(EDGE_WHITE_SPACE, "");
}

function trimmed_lower(text: string | null | undefined): string {
  return trim_unicode(text ?? "").toLowerCase();
}

// A rule read once: where it looks ("app" or "title") and the text it seeks, or
// null for a rule that can match nothing.
interface Needle {
  field: "app" | "title";
  value: string;
}

function needle_of(ruleType: string, matchValue: string): Needle | null {
  const value = trimmed_lower(matchValue);
  if (value === "") return null;
  const type = trimmed_lower(ruleType);
  if (type === "app") return { field: "app", value };
  if (type === "domain") {
    const site = value.startsWith("www.") ? value.slice(4) : value;
    // "www." alone names no site; seeking "" would hold back every block.
    return site === "" ? null : { field: "title", value: site };
  }
  return null;
}

/** Whether a rule applies to a window with this application name and title. */
export function privacy_rule_matches(rule: Pick<PrivacyRule, "ruleType" | "matchValue">, appName: string, windowTitle: string): boolean {
  const needle = needle_of(rule.ruleType, rule.matchValue);
  if (!needle) return false;
  return (needle.field === "app" ? trimmed_lower(appName) : trimmed_lower(windowTitle)).includes(needle.value);
}

const HOLDING_MODES: ReadonlySet<string> = new Set(["never_record", "never_sync"]);

// What the rules that can hold a block back seek, in names and in titles.
interface Needles {
  app: string[];
  title: string[];
}

function holding_needles(rules: readonly PrivacyRule[]): Needles {
  const needles: Needles = { app: [], title: [] };
  for (const rule of rules) {
    // The mode is compared as stored: "Never_Sync" is some other mode.
    if (!HOLDING_MODES.has(rule.mode)) continue;
    const needle = needle_of(rule.ruleType, rule.matchValue);
    if (needle) needles[needle.field].push(needle.value);
  }
  return needles;
}

function holds_back(needles: Needles, block: Pick<ActivityBlock, "appName" | "windowTitle">): boolean {
  if (needles.app.length > 0) {
    const name = trimmed_lower(block.appName);
    for (let i = 0; i < needles.app.length; i++) if (name.includes(needles.app[i]!)) return true;
  }
  if (needles.title.length > 0) {
    const text = trimmed_lower(block.windowTitle);
    for (let i = 0; i < needles.title.length; i++) if (text.includes(needles.title[i]!)) return true;
  }
  return false;
}

/** False when a "never_record" or "never_sync" rule matches the block. */
export function may_upload_block(rules: readonly PrivacyRule[], block: Pick<ActivityBlock, "appName" | "windowTitle">): boolean {
  return !holds_back(holding_needles(rules), block);
}

// The needles found anywhere in one field of a page. A needle found in a block's
// trimmed, lower-cased text is found in the page's texts lower-cased together:
// a needle neither starts nor ends with white space, and the line feed between
// texts keeps the final-sigma rule of lower-casing from reaching across them.
function needles_in_page(needles: string[], blocks: readonly ActivityBlock[], field: "appName" | "windowTitle"): string[] {
  if (needles.length === 0) return needles;
  const texts = new Array<string>(blocks.length);
  for (let i = 0; i < blocks.length; i++) texts[i] = blocks[i]![field];
  const page = texts.join("\n").toLowerCase();
  return needles.filter((needle) => page.includes(needle));
}

/**
 * A page split, in its order, into the blocks that may be sent and those that a
 * rule holds back. The page is searched once per rule, and only for the rules
 * found in it are the blocks looked at one by one: the page's script runs in the
 * web view's interpreter, where a call per block and rule is what costs.
 */
export function split_page(rules: readonly PrivacyRule[], blocks: readonly ActivityBlock[]): { send: ActivityBlock[]; held: ActivityBlock[] } {
  const all = holding_needles(rules);
  const found: Needles = { app: needles_in_page(all.app, blocks, "appName"), title: needles_in_page(all.title, blocks, "windowTitle") };
  if (found.app.length === 0 && found.title.length === 0) return { send: blocks.slice(), held: [] };
  const send: ActivityBlock[] = [];
  const held: ActivityBlock[] = [];
  for (const block of blocks) (holds_back(found, block) ? held : send).push(block);
  return { send, held };
}

// ---------------------------------------------------------------------------
// The upload request.

// C0 controls and DEL; all are single UTF-16 units, so this drops by code point.
const CONTROLS = /[\u0000-\u001f\u007f]/g;
const UPLOAD_EDGE_SPACE =
  /^[\u0020\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000\ufeff]+|[\u0020\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000\ufeff]+$/g;

/** A name or title as it is sent: cut at the first NUL, C0 controls and DEL dropped, blanks trimmed. */
export function sanitize_upload_text(text: string): string {
  const nul = text.indexOf("\u0000");
  const kept = nul < 0 ? text : text.slice(0, nul);
  return kept.replace(CONTROLS, "").replace(UPLOAD_EDGE_SPACE, "");
}

export interface UploadLog {
  id: string;
  appName: string;
  windowTitle: string;
  processName?: string;
  startTime: string;
  endTime: string;
  duration: number;
}

export interface UploadBody {
  deviceId: string;
  schemaVersion: number;
  logs: UploadLog[];
}

function is_edge_space(code: number): boolean {
  return (
    code === 0x20 || code === 0xa0 || code === 0x1680 || (code >= 0x2000 && code <= 0x200a) ||
    code === 0x2028 || code === 0x2029 || code === 0x202f || code === 0x205f || code === 0x3000 || code === 0xfeff
  );
}

// One native search per control character: in the web view's interpreter this is
// far quicker than a regular expression walking the page's text.
const CONTROL_CHARACTERS: readonly string[] = [...Array.from({ length: 0x20 }, (_, c) => String.fromCharCode(c)), "\u007f"];

function has_control(text: string): boolean {
  for (let i = 0; i < CONTROL_CHARACTERS.length; i++) if (text.includes(CONTROL_CHARACTERS[i]!)) return true;
  return false;
}

// The sent form of a text of a page; `clean` says whether the page holds no
// control character at all, so that only the text's two ends need a look.
function upload_text(text: string, clean: boolean): string {
  if (clean && text !== "" && !is_edge_space(text.charCodeAt(0)) && !is_edge_space(text.charCodeAt(text.length - 1))) {
    return text;
  }
  return sanitize_upload_text(text);
}

/** One element of an upload's `logs`, keys in the order the server reads them. */
export function upload_log(block: ActivityBlock, clean = false): UploadLog {
  const appName = upload_text(block.appName, clean);
  const windowTitle = upload_text(block.windowTitle, clean);
  return block.processName == null
    ? { id: block.id, appName, windowTitle, startTime: block.startTime, endTime: block.endTime, duration: block.durationSeconds }
    : {
        id: block.id,
        appName,
        windowTitle,
        processName: block.processName,
        startTime: block.startTime,
        endTime: block.endTime,
        duration: block.durationSeconds,
      };
}

export function upload_body(deviceId: string, blocks: readonly ActivityBlock[]): UploadBody {
  // One search of the whole page for control characters instead of one per text.
  const texts = new Array<string>(blocks.length * 2);
  for (let i = 0; i < blocks.length; i++) {
    texts[2 * i] = blocks[i]!.appName;
    texts[2 * i + 1] = blocks[i]!.windowTitle;
  }
  const clean = !has_control(texts.join(""));
  const logs = new Array<UploadLog>(blocks.length);
  for (let i = 0; i < blocks.length; i++) logs[i] = upload_log(blocks[i]!, clean);
  return { deviceId, schemaVersion: SCHEMA_VERSION, logs };
}

// ---------------------------------------------------------------------------
// The privacy commands

export function read_privacy_rules(): Promise<PrivacyRule[]> {
  return commands.get_privacy_rules();
}

/** The stored status; never fails (nothing known reads as no rules, never refreshed). */
export async function read_privacy_status(): Promise<PrivacyStatus> {
  try {
    return await commands.get_privacy_status();
  } catch {
    return { count: 0, refreshedAt: null };
  }
}

/** Has the program fetch this account's privacy rules and store them. */
export async function request_privacy_refresh(settings: SyncSettings): Promise<PrivacyStatus> {
  const apiUrl = api_base(settings.apiUrl);
  if (apiUrl === "") throw new Error("Set the API URL to refresh privacy rules.");
  const token = settings.token.trim();
  try {
    return await commands.refresh_privacy_rules({ apiUrl, token: token === "" ? null : token });
  } catch (reason) {
    throw reason instanceof Error ? reason : new Error(rejection_text(reason));
  }
}

// ---------------------------------------------------------------------------
// The upload run

export interface ActivitySyncResult {
  uploaded: number;
  excludedLocally: number;
  excludedByServer: number;
  ruleRefreshError: string | null;
  privacy: PrivacyStatus;
  /** the server's words, once per block it refused on its own; those blocks stay here, out of the queue */
  refused: string[];
  /**
   * The server's words when the run ended on refusals that nothing accepted
   * afterwards told apart from a refusal of this device; those blocks stay queued.
   */
  stoppedBy: string | null;
}

/** At most this many pages per run; what is left waits for the next run. */
export const MAX_PAGES_PER_RUN = 50;

export const STORE_DID_NOT_ADVANCE =
  "The upload stopped: blocks already handled in this run were listed again, so this computer's store did not keep their synced or excluded marks. Nothing was sent twice.";

function excluded_count(text: string): number | null {
  try {
    const parsed: unknown = JSON.parse(text);
    const excluded = parsed && typeof parsed === "object" ? (parsed as { excluded?: unknown }).excluded : undefined;
    return typeof excluded === "number" && Number.isFinite(excluded) ? excluded : null;
  } catch {
    return null;
  }
}

// Statuses that answer what was sent: its content (400, 409, 422) and its
// size (413). Every other status says something about the address, the
// session, the timing or the server, never that a block is bad: a 404, 405 or
// 410 is an address not served (a proxy during a deploy, a moved route, a
// device the server does not know), and a status this list does not name is
// read the same way, since a refusal may set a block aside for good while a
// failed run keeps every block queued.
const ABOUT_WHAT_WAS_SENT = new Set([400, 409, 422]);

/**
 * A refused upload's answer, from its status and body text: a 413 or a refusal
 * of the blocks sent, or (thrown) the failure of the run: the session error
 * for 401 and 403, the server's words for every other status. The words are
 * read by the common refusal rule, never shown as raw JSON.
 */
export function refused_upload(status: number, statusText: string, body: string): UploadAnswer {
  if (status === 401 || status === 403) throw session_error_from_body(body);
  const { message } = refusal_of(status, statusText, body);
  if (status === 413) return { kind: "too-large", message };
  if (ABOUT_WHAT_WAS_SENT.has(status)) return { kind: "refused", message };
  throw new Error(message);
}

/** Sends one request of blocks; fails the run on every answer that is not about its blocks. */
async function post_blocks(url: string, token: string, deviceId: string, blocks: readonly ActivityBlock[]): Promise<UploadAnswer> {
  const reply = await server_fetch(url, request_options("POST", token, upload_body(deviceId, blocks)));
  if (is_success(reply.status)) return { kind: "accepted", excluded: excluded_count(await body_text(reply)) };
  // An unreadable refused body fails the run with the fetch's own error.
  const text = await reply.text();
  page_log.warn(`sync rejected status=${reply.status} blocks=${blocks.length} body=${redact_log_text(text)}`);
  return refused_upload(reply.status, reply.statusText, text);
}

/** The local store's side of an upload: both ends of the queue and the marks. */
export interface UploadQueue {
  /** the oldest queued blocks (neither synced, excluded nor refused) */
  oldest: (limit: number) => Promise<ActivityBlock[]>;
  /** the newest queued blocks, newest first */
  newest: (limit: number) => Promise<ActivityBlock[]>;
  mark_synced: (ids: string[]) => Promise<void>;
  mark_excluded: (ids: string[]) => Promise<void>;
  mark_refused: (ids: string[]) => Promise<void>;
}

const STORE_QUEUE: UploadQueue = {
  oldest: (limit) => commands.list_unsynced_activity({ limit }),
  newest: (limit) => commands.list_newest_unsynced_activity({ limit }),
  mark_synced: async (ids) => void (await commands.mark_activity_synced({ ids })),
  mark_excluded: async (ids) => void (await commands.mark_activity_excluded({ ids })),
  mark_refused: async (ids) => void (await commands.mark_activity_refused({ ids })),
};

export type UploadCounts = Pick<ActivitySyncResult, "uploaded" | "excludedLocally" | "excludedByServer" | "refused" | "stoppedBy">;

/**
 * Pages through the queue: marks what the rules hold back, sends the rest with
 * `post`, and marks what the server took and what it refused on its own.
 * `countServerExcluded` says whether the server's `excluded` numbers are added up.
 */
export async function upload_queue(
  queue: UploadQueue,
  post: PageSender["post"],
  options: { rules: readonly PrivacyRule[]; check: () => void; countServerExcluded: boolean },
): Promise<UploadCounts> {
  const { rules, check } = options;
  const counts: UploadCounts = { uploaded: 0, excludedLocally: 0, excludedByServer: 0, refused: [], stoppedBy: null };
  const sender: PageSender = {
    post,
    accepted: async (blocks, answer) => {
      if (options.countServerExcluded && answer.excluded !== null) counts.excludedByServer += answer.excluded;
      await queue.mark_synced(blocks.map((b) => b.id));
      counts.uploaded += blocks.length;
      page_log.info(`sync page uploaded blocks=${blocks.length} excludedByServer=${counts.excludedByServer}`);
    },
    newest: async (limit) => {
      const listed = await queue.newest(limit);
      return { allowed: split_page(rules, listed).send, listed: listed.length };
    },
    check,
  };
  const state = new_send_state(PAGE_SIZE);

  // What the run has told apart is kept however it ends: a failure, a sign-out, the bound.
  const set_aside = async () => {
    if (state.confirmed.length === 0) return;
    const found = state.confirmed;
    state.confirmed = [];
    await queue.mark_refused(found.map((r) => r.block.id));
    for (const r of found) counts.refused.push(r.message);
  };

  // Every block of a page is marked synced, excluded or refused before the next
  // listing, or still waits for evidence, so a block seen twice otherwise means
  // the marks did not hold; going on would send the same page up to the page limit.
  const handled = new Set<string>();
  try {
    try {
      for (let page = 0; page < MAX_PAGES_PER_RUN; page++) {
        check();
        const listed = await queue.oldest(PAGE_SIZE);
        if (listed.length === 0) break;
        const waiting = new Set([...state.pending, ...state.suspects].map((r) => r.block.id));
        const blocks = listed.filter((b) => !waiting.has(b.id));
        for (const block of blocks) {
          if (handled.has(block.id) || state.taken.has(block.id)) throw new Error(STORE_DID_NOT_ADVANCE);
          handled.add(block.id);
        }
        const { send, held } = split_page(rules, blocks);

        if (held.length > 0) {
          await queue.mark_excluded(held.map((b) => b.id));
          counts.excludedLocally += held.length;
        }

        if (send.length > 0) await send_page(send, sender, state);
        await set_aside();

        if (listed.length < PAGE_SIZE) break;
      }
      await close_run(sender, state);
    } catch (error) {
      if (!(error instanceof SendingStopped)) throw error;
      if (error.bound) await close_run(sender, state);
    }
  } catch (error) {
    if (!(error instanceof SendingStopped)) throw error;
  } finally {
    await set_aside();
  }
  if (state.pending.length > 0) counts.stoppedBy = state.lastRefusal;
  return counts;
}

/** Uploads the unsynced activity blocks that no privacy rule holds back. */
export async function sync_activity(
  settings: SyncSettings,
  options: { check?: () => void } = {},
): Promise<ActivitySyncResult> {
  const token = settings.token.trim();
  if (token === "" || settings.deviceId.trim() === "") {
    throw new Error("Set the API token and register this device before syncing.");
  }

  let privacy: PrivacyStatus;
  let ruleRefreshError: string | null = null;
  try {
    privacy = await request_privacy_refresh(settings);
  } catch (error) {
    ruleRefreshError = rejection_text(error);
    privacy = await read_privacy_status();
  }
  const rules = await read_privacy_rules();
  const url = api_url(api_base(settings.apiUrl), "/activity/sync");
  const counts = await upload_queue(STORE_QUEUE, (blocks) => post_blocks(url, token, settings.deviceId, blocks), {
    rules,
    check: options.check ?? (() => {}),
    countServerExcluded: ruleRefreshError === null,
  });
  return { ...counts, ruleRefreshError, privacy };
}
