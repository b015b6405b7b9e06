// Activity upload: privacy rules decide which unsynced blocks may leave this
// computer; the rest go to the server in pages, and every block of a page is then
// marked synced or excluded in the local store, so the next listing moves on.
import type { ActivityBlock, PrivacyRule } from "./records";

// ---------------------------------------------------------------------------
// Privacy-rule matching. It must agree with the program's own matcher on every
// rule (tests/rule_cases.json runs against both): a block the program would have
// recorded is held back here by the same rules, no more and no fewer.

const EDGE_WHITE_SPACE = /^\p{White_Space}+|\p{White_Space}+$/gu;

/** Trims Unicode white space (String.prototype.trim differs: it trims U+FEFF but not U+0085). */
function trim_unicode(text: string): string {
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

/**
 * A matcher for many blocks: the rules that can hold a block back, each read
 * once, so a page of blocks lowers each name and title once instead of once per rule.
 */
export function upload_filter(rules: readonly PrivacyRule[]): (block: Pick<ActivityBlock, "appName" | "windowTitle">) => boolean {
  const app: string[] = [];
  const title: string[] = [];
  for (const rule of rules) {
    // The mode is compared as stored: "Never_Sync" is some other mode.
    if (!HOLDING_MODES.has(rule.mode)) continue;
    const needle = needle_of(rule.ruleType, rule.matchValue);
    if (needle) (needle.field === "app" ? app : title).push(needle.value);
  }
  if (app.length === 0 && title.length === 0) return () => true;
  return (block) => {
    if (app.length > 0) {
      const name = trimmed_lower(block.appName);
      if (app.some((value) => name.includes(value))) return false;
    }
    if (title.length > 0) {
      const text = trimmed_lower(block.windowTitle);
      if (title.some((value) => text.includes(value))) return false;
    }
    return true;
  };
}

/** False when a "never_record" or "never_sync" rule matches the block. */
export function may_upload_block(rules: readonly PrivacyRule[], block: Pick<ActivityBlock, "appName" | "windowTitle">): boolean {
  return upload_filter(rules)(block);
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

export const UPLOAD_SCHEMA_VERSION = 1;

/** One element of an upload's `logs`, keys in the order the server reads them. */
export function upload_log(block: ActivityBlock): UploadLog {
  const log: UploadLog = {
    id: block.id,
    appName: sanitize_upload_text(block.appName),
    windowTitle: sanitize_upload_text(block.windowTitle),
    startTime: block.startTime,
    endTime: block.endTime,
    duration: block.durationSeconds,
  };
  if (block.processName == null) return log;
  // Re-made so that processName keeps its place after windowTitle.
  return {
    id: log.id,
    appName: log.appName,
    windowTitle: log.windowTitle,
    processName: block.processName,
    startTime: log.startTime,
    endTime: log.endTime,
    duration: log.duration,
  };
}

export function upload_body(deviceId: string, blocks: readonly ActivityBlock[]): UploadBody {
  return { deviceId, schemaVersion: UPLOAD_SCHEMA_VERSION, logs: blocks.map(upload_log) };
}
