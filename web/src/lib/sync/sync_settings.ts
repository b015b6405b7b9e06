// Everything the page needs to talk to the sync server, in one record, and
// where each field lives: the session token and the server's device id in the
// system's secret store (through the secret commands), the rest in the record
// "kelvaratime.sync" of local storage, which holds the two secrets only on a
// computer with no secret service at all (and then, after a sign-out, a mark
// that whatever the store still holds was signed out). Nothing here is kept in
// memory; the page root holds the loaded record.
//
// A token the store holds that no longer counts (signed out while the store
// could not be reached, or displaced by a later sign-in the record holds) is a
// session that may still be open on the server. It leaves the store only once
// the server has said that session is over; until then it stays where it is,
// never loaded as a sign-in and never moved anywhere else to make room:
// - every load asks the server to end it, and answers without it meanwhile;
// - a save asks the same when its caller hands in how (the controller's saves
//   do); once ended, its entries are deleted and the save goes on as usual;
// - while it is not ended, a save that carries neither a token nor a device id
//   keeps it and its mark and writes the rest; the later sign-in that the
//   record holds stays there, and its saves (a sync run's, a renewed token, a
//   registration) go on writing it there, so that it syncs meanwhile; a save
//   that would put a sign-in into the store (a new sign-in, a device id typed
//   in while signed out) fails, says why, and changes nothing.
// The server is reached through the function the caller hands in, so that
// this module knows nothing of the account's requests.
import { BUILD_SERVER_ORIGIN } from "../native/build_env";
import { commands } from "../native/commands";
import type { SecretStoreState } from "../native/records";
import { load_sync_record_text, store_sync_record_text } from "../page/storage";
import { error_text } from "../page/ui_message";

export interface SyncSettings {
  apiUrl: string;
  token: string;
  deviceId: string;
  deviceName: string;
  timezone: string;
}

export interface DeviceProfile {
  name: string;
  os: string;
  timezone: string;
}

export const DEVELOPMENT_BUILD: boolean = import.meta.env.DEV;
export const SYNC_SERVER_ORIGIN: string = BUILD_SERVER_ORIGIN;
/** The schema version sent with every activity upload. */
export const SCHEMA_VERSION = 1;
/** Unsynced blocks asked for per listing; a shorter page is the last. */
export const PAGE_SIZE = 2000;

/**
 * How asking the server to end a session went: "ended" once it has said the
 * session is over, "unreachable" when no answer came, "not-ended" when it
 * answered otherwise.
 */
export type SessionEnd = "ended" | "unreachable" | "not-ended";

/** Ends on the server the session of the settings' token. It never fails. */
export type EndSession = (settings: SyncSettings) => Promise<SessionEnd>;

export const EMPTY_SYNC_SETTINGS: SyncSettings = { apiUrl: "", token: "", deviceId: "", deviceName: "", timezone: "" };

export const SECURITY_NOTE_NO_SECRET_STORE =
  "This system has no secret service, so the sign-in token is stored unencrypted on disk. Window titles are also stored unencrypted.";

const TOKEN_KEY = "sync_token";
const DEVICE_KEY = "device_id";
type SecretKey = typeof TOKEN_KEY | typeof DEVICE_KEY;

// ---------------------------------------------------------------------------
// The secret store

/** Null only when the store said the entry is not there; any other failure rejects. */
export async function read_secret(key: SecretKey): Promise<string | null> {
  return (await commands.secret_get({ key })) ?? null;
}

export async function write_secret(key: SecretKey, value: string): Promise<void> {
  await commands.secret_set({ key, value });
}

export async function delete_secret(key: SecretKey): Promise<void> {
  await commands.secret_delete({ key });
}

/** Why nothing could be read or written while the store is "locked". */
export const KEYRING_LOCKED = "the system keyring is locked or not answering";

/** A load or save that stopped because the keyring is locked; the root tries the load again. */
export class KeyringLockedError extends Error {}

// What a save that would write the store says while an earlier sign-in waits
// there to be ended on the server: what the server did, as far as it is known.
const WAITING_SAVE_HEAD =
  "Could not save the sync settings on this computer: an earlier sign-in that the system keyring still holds has to be ended on the server first";
export const WAITING_UNREACHABLE_SAVE_TEXT = `${WAITING_SAVE_HEAD}, and the server could not be reached. Nothing was changed; try again when the server can be reached.`;
export const WAITING_NOT_ENDED_SAVE_TEXT = `${WAITING_SAVE_HEAD}, and the server answered without ending it. Nothing was changed; try again later.`;
export const WAITING_SAVE_TEXT = `${WAITING_SAVE_HEAD}. Nothing was changed.`;

/** null: the server was not asked, or the asking failed. */
function waiting_save_text(outcome: SessionEnd | null): string {
  if (outcome === "unreachable") return WAITING_UNREACHABLE_SAVE_TEXT;
  if (outcome === "not-ended") return WAITING_NOT_ENDED_SAVE_TEXT;
  return WAITING_SAVE_TEXT;
}

/** What a save says when the keyring is locked: nothing was written anywhere instead. */
export const KEYRING_LOCKED_SAVE_TEXT = `Could not save the sync settings on this computer: ${KEYRING_LOCKED}. Nothing was stored elsewhere instead; unlock the keyring and try again.`;

/**
 * Asked afresh each time: the store can come and go while the program runs.
 * Only a bridge that answered counts: a call that failed (the program ended or
 * restarted under the open page) says nothing about the store and rejects, so
 * that no caller takes it for "no store" and puts a secret in local storage.
 * "locked" is a store that is there but did not answer now (a locked keyring,
 * or one failing this moment): it will open and may hold a sign-in, so it is
 * never taken for "absent", which alone lets secrets live in local storage.
 * An answer the page does not know counts as "locked".
 */
async function secret_store_state(): Promise<SecretStoreState> {
  const state: unknown = await commands.secret_store_state();
  return state === "usable" || state === "absent" ? state : "locked";
}

export async function secret_store_available(): Promise<boolean> {
  try {
    return (await secret_store_state()) === "usable";
  } catch {
    return false;
  }
}

/** True only when the program answered that there is no store. */
export async function secret_store_missing(): Promise<boolean> {
  try {
    return (await secret_store_state()) === "absent";
  } catch {
    return false;
  }
}

// ---------------------------------------------------------------------------
// The record in local storage

/**
 * Set in the record by a sign-out that could not delete the store's entries
 * (no secret service then): whatever the store holds when it is next usable
 * belongs to a session that was signed out, and is deleted rather than loaded.
 */
const SIGNED_OUT_MARK = "signedOutStore";

type SyncRecord = Partial<Record<keyof SyncSettings | typeof SIGNED_OUT_MARK, unknown>>;

/** The stored record; an empty object when it is missing, unreadable or not a JSON object. */
export function read_sync_record(): SyncRecord {
  const text = load_sync_record_text();
  if (!text) return {};
  try {
    const value: unknown = JSON.parse(text);
    return value && typeof value === "object" && !Array.isArray(value) ? (value as SyncRecord) : {};
  } catch {
    return {};
  }
}

/** Throws when local storage refuses the write. Absent values are left out. */
export function write_sync_record(record: SyncRecord): void {
  store_sync_record_text(JSON.stringify(record));
}

const text_of = (value: unknown): string => (typeof value === "string" ? value : "");

/** A released build talks to its own server only, whatever the record says. */
export function resolve_api_url(stored?: unknown, development: boolean = DEVELOPMENT_BUILD): string {
  if (development && typeof stored === "string" && stored.trim() !== "") return stored.trim();
  return SYNC_SERVER_ORIGIN;
}

/**
 * The stored settings. A locked keyring fails the load (KeyringLockedError):
 * the record alone would show "signed out", and a save of that would delete
 * the sign-in the keyring holds. A read of the keyring that fails (cut short,
 * locked, no service) fails it the same way: only the store's "not there" is
 * no sign-in. Any failure to bring what the record left into the store fails
 * the load as well, which is tried again: the record keeps its values until
 * they are in the store. `end_session` ends on the server a sign-in that the
 * store holds but that no longer counts (see `settle_record`).
 */
export async function load_sync_settings(end_session: EndSession): Promise<SyncSettings> {
  const record = read_sync_record();
  const settings: SyncSettings = {
    apiUrl: resolve_api_url(record.apiUrl),
    token: "",
    deviceId: "",
    deviceName: text_of(record.deviceName),
    timezone: text_of(record.timezone),
  };
  const state = await secret_store_state();
  if (state === "locked") throw new KeyringLockedError(KEYRING_LOCKED);
  if (state === "absent") {
    settings.token = text_of(record.token);
    settings.deviceId = text_of(record.deviceId);
    return settings;
  }
  let token: string | null;
  let deviceId: string | null;
  try {
    token = await read_secret(TOKEN_KEY);
    deviceId = await read_secret(DEVICE_KEY);
  } catch (error) {
    throw new KeyringLockedError(KEYRING_LOCKED, { cause: error });
  }
  // A program that answers a failed read as it answers a missing entry: only a
  // store that is still usable afterwards makes the empty answer mean "none".
  if ((token === null || deviceId === null) && (await secret_store_state()) !== "usable") {
    throw new KeyringLockedError(KEYRING_LOCKED);
  }
  settings.token = token ?? "";
  settings.deviceId = deviceId ?? "";
  await settle_record(record, settings, end_session);
  return settings;
}

/**
 * Brings into the store what an earlier save left in the record (the store
 * was missing then, or an earlier page took a locked keyring for none), and
 * updates `settings` to what the store then holds:
 * - a token or device id in the record moves into the store where the store
 *   has none;
 * - a token in the record that differs from the store's is the later sign-in:
 *   every save to a usable store rewrites the record without a token, so it
 *   was put there after the store's was last written. It takes the store's
 *   place with its own device id (the store's belongs to the other sign-in);
 * - the mark of a sign-out that could not reach the store says that what the
 *   store holds was signed out: it is deleted, never loaded.
 * A store token that no longer counts is ended on the server first, so that no
 * ended session comes back or lingers: until the server has confirmed that,
 * nothing is written, the token stays in the store and the record keeps what
 * says it no longer counts, and the answer is the record's later sign-in, or
 * none; the next load asks again. Device id first, token last, and the record
 * rewritten only when both are done: a load that stopped half-way (any failure
 * fails it) finds the same state again and starts over, and a token the server
 * ended already is answered 401 or 403, which counts as ended.
 */
async function settle_record(record: SyncRecord, settings: SyncSettings, end_session: EndSession): Promise<void> {
  const later = { token: text_of(record.token).trim(), deviceId: text_of(record.deviceId).trim() };
  const signedOut = record[SIGNED_OUT_MARK] === true;
  if (later.token === "" && later.deviceId === "" && !signedOut) return;

  const stored = { token: settings.token, deviceId: settings.deviceId };
  let kept = signedOut ? { token: "", deviceId: "" } : stored;
  if (later.token !== "" && kept.token.trim() !== "" && later.token !== kept.token.trim()) kept = { token: "", deviceId: "" };
  const next = {
    token: kept.token !== "" ? kept.token : later.token,
    deviceId: kept.deviceId !== "" ? kept.deviceId : later.deviceId,
  };
  const ended = stored.token.trim();
  const ends = ended !== "" && ended !== next.token.trim();
  settings.token = next.token;
  settings.deviceId = next.deviceId;
  if (ends && (await end_on_server(end_session, { ...settings, token: stored.token })) !== "ended") return;
  for (const [key, before, after] of [
    [DEVICE_KEY, stored.deviceId, next.deviceId],
    [TOKEN_KEY, stored.token, next.token],
  ] as const) {
    if (after === before) continue;
    if (after !== "") await write_secret(key, after);
    else await delete_secret(key);
  }
  write_sync_record({ apiUrl: record.apiUrl, deviceName: settings.deviceName, timezone: settings.timezone });
}

/** null when there was no way to ask, or the asking failed: nothing is known. */
async function end_on_server(end_session: EndSession | undefined, settings: SyncSettings): Promise<SessionEnd | null> {
  if (!end_session) return null;
  try {
    const outcome: unknown = await end_session(settings);
    return outcome === "ended" || outcome === "unreachable" || outcome === "not-ended" ? outcome : null;
  } catch {
    return null;
  }
}

/**
 * The store's token when the record says it no longer counts (the mark of a
 * sign-out, or a later sign-in of its own): null when there is none.
 */
async function waiting_token(record: SyncRecord): Promise<string | null> {
  const later = text_of(record.token).trim();
  if (record[SIGNED_OUT_MARK] !== true && later === "") return null;
  const stored = (await read_secret(TOKEN_KEY)) ?? "";
  return stored.trim() === "" || stored.trim() === later ? null : stored;
}

// Saves run one after another: a save that started earlier (a sync run's) must
// not finish its writes after a later one (a sign-out's) and put back what the
// later one removed.
let saves: Promise<unknown> = Promise.resolve();

export interface SaveOptions {
  before_write?: () => void;
  forget?: boolean;
  /** ends on the server an earlier sign-in that waits in the store; without it, that one is left waiting */
  end_session?: EndSession;
}

/**
 * Saves the settings. With a working secret store the token and the device id
 * go only there: when a write to it fails the save fails and what was stored
 * before is put back, rather than the token landing in plain local storage.
 * Only a machine without any secret store keeps them in the record.
 *
 * `before_write` runs before every write; a caller whose session may have ended
 * meanwhile throws from it, and nothing more is written. `forget` (a sign-out)
 * removes the emptied token and device id from the store even while the store
 * cannot be asked whether it is usable. `end_session` is asked to end an
 * earlier sign-in that still waits in the store (see the top of this file).
 */
export function save_sync_settings(settings: SyncSettings, options: SaveOptions = {}): Promise<void> {
  const save = saves.then(() =>
    save_now(settings, options.before_write ?? (() => {}), options.forget === true, options.end_session),
  );
  saves = save.catch(() => {});
  return save;
}

async function save_now(
  settings: SyncSettings,
  caller_check: () => void,
  forget: boolean,
  end_session: EndSession | undefined,
): Promise<void> {
  let overtaken = false;
  const before_write = () => {
    try {
      caller_check();
    } catch (error) {
      overtaken = true;
      throw error;
    }
  };
  before_write();
  const carries_secret = settings.token !== "" || settings.deviceId !== "";
  let state: SecretStoreState;
  try {
    state = await secret_store_state();
  } catch (error) {
    // Nobody answered: the store may well exist, so the record is no place for
    // a secret. Only a sign-out, which carries none, goes on to remove them.
    if (!forget || carries_secret) throw new Error(save_failure_text(error));
    state = "locked";
  }
  if (state === "locked" && (!forget || carries_secret)) {
    // The keyring will open and may hold the sign-in: neither a secret for the
    // record nor an emptied value to delete from it now.
    throw new KeyringLockedError(KEYRING_LOCKED_SAVE_TEXT);
  }
  if (state !== "usable") {
    // A sign-out where the store cannot be asked: it may still hold a token of
    // an earlier session, so the emptied values are deleted there as well, and
    // a sign-out that cannot do so says so. A mark left by an earlier sign-out
    // stays until a usable store has been cleared.
    let signedOut = read_sync_record()[SIGNED_OUT_MARK] === true;
    if (forget && (await forget_unreachable_secrets(settings, before_write))) signedOut = true;
    before_write();
    write_sync_record(signedOut ? { ...settings, [SIGNED_OUT_MARK]: true } : settings);
    return;
  }
  const before = new Map<SecretKey, string | null>();
  try {
    const record = read_sync_record();
    const waiting = await waiting_token(record);
    if (waiting !== null) {
      const outcome = await end_on_server(end_session, { ...settings, token: waiting });
      // Only the page's current sign-in is saved while the record holds one (a
      // new sign-in comes after a sign-out, which takes it out of the record).
      const lives_in_record = settings.token.trim() !== "" && text_of(record.token).trim() !== "";
      if (outcome === "ended") {
        // Both entries were the ended sign-in's; the record written below drops the mark.
        before_write();
        await delete_secret(DEVICE_KEY);
        await delete_secret(TOKEN_KEY);
      } else if (carries_secret && !lives_in_record) {
        throw new SaveError(waiting_save_text(outcome));
      } else {
        // The store keeps the earlier sign-in; the later one stays in the
        // record until that one has ended, and this writes it (its renewed
        // token, its new device id) back where it already was.
        before_write();
        const { apiUrl, deviceName, timezone } = settings;
        const mark = !carries_secret || record[SIGNED_OUT_MARK] === true ? true : undefined;
        const kept = carries_secret ? { token: settings.token, deviceId: settings.deviceId } : {};
        write_sync_record({ apiUrl, ...kept, deviceName, timezone, [SIGNED_OUT_MARK]: mark });
        return;
      }
    }
    for (const [key, value] of [
      [TOKEN_KEY, settings.token],
      [DEVICE_KEY, settings.deviceId],
    ] as const) {
      before.set(key, await read_secret(key));
      before_write();
      if (value !== "") await write_secret(key, value);
      else await clear_secret(key);
    }
    before_write();
    write_sync_record({ apiUrl: settings.apiUrl, deviceName: settings.deviceName, timezone: settings.timezone });
  } catch (error) {
    await restore_secrets(before);
    throw error instanceof SaveError || overtaken ? error : new Error(save_failure_text(error));
  }
}

/**
 * Deletes from an unreachable store the entries whose value is now empty.
 * When the record holds the sign-in itself, this computer has been keeping it
 * there (no usable store), so the store can hold at most an older one: a
 * delete that fails then is left for the next load that finds the store
 * usable, and the answer is true (the record is to carry the sign-out mark).
 * Otherwise the store may hold this very sign-in, and the sign-out fails.
 */
async function forget_unreachable_secrets(settings: SyncSettings, before_write: () => void): Promise<boolean> {
  const record = read_sync_record();
  const inRecord = text_of(record.token).trim() !== "" || text_of(record.deviceId).trim() !== "";
  let left = false;
  for (const [key, value] of [
    [TOKEN_KEY, settings.token],
    [DEVICE_KEY, settings.deviceId],
  ] as const) {
    if (value !== "") continue;
    before_write();
    try {
      await delete_secret(key);
    } catch (error) {
      if (!inRecord) throw new SaveError(unremoved_text(key, error));
      left = true;
    }
  }
  return left;
}

function unremoved_text(key: SecretKey, error: unknown): string {
  const what = key === TOKEN_KEY ? "Sign-out failed" : "Could not forget this device";
  return `${what}: the system keyring kept the old value (${error_text(error)}). Unlock the keyring and try again, or remove "${key}" from it.`;
}

class SaveError extends Error {}

// A secret that cannot be deleted is overwritten with the empty text, so an old
// token never comes back at the next load nor reaches the privacy-rule refresh.
async function clear_secret(key: SecretKey): Promise<void> {
  try {
    await delete_secret(key);
  } catch (deleteError) {
    try {
      await write_secret(key, "");
    } catch {
      throw new SaveError(unremoved_text(key, deleteError));
    }
  }
}

async function restore_secrets(before: Map<SecretKey, string | null>): Promise<void> {
  for (const [key, value] of before) {
    try {
      if (value === null || value === "") await delete_secret(key);
      else await write_secret(key, value);
    } catch {
      // Best effort: the failure that stopped the save is what the caller hears.
    }
  }
}

function save_failure_text(error: unknown): string {
  return `Could not save the sync settings on this computer: ${error_text(error)}`;
}

// ---------------------------------------------------------------------------
// Device facts

/** The page's own IANA zone name; "UTC" when it cannot be had. */
export function page_time_zone(): string {
  try {
    const zone = Intl.DateTimeFormat().resolvedOptions().timeZone;
    return typeof zone === "string" && zone !== "" ? zone : "UTC";
  } catch {
    return "UTC";
  }
}

export async function read_device_profile(): Promise<DeviceProfile> {
  try {
    const info = await commands.get_device_info();
    const zone = info.timezone;
    return {
      name: info.name,
      os: info.os,
      timezone: typeof zone === "string" && zone !== "" ? zone : page_time_zone(),
    };
  } catch {
    return { name: "Kelvara Time desktop", os: "Unknown", timezone: page_time_zone() };
  }
}
