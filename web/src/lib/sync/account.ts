// The account: checks typed credentials before anything is sent, signs in or
// creates an account, reads the signed-in user, renews the session token before
// it runs out and revokes it at sign-out. The e-mail address and the password go
// only into the request body; no log line and no stored record ever holds them.
import {
  api_base,
  api_url,
  body_text,
  describe_error_redacted,
  is_success,
  page_log,
  request_options,
  server_fetch,
  session_error_from_body,
  type HttpReply,
} from "./server";
import { record_fields, RecordShapeError, text_field } from "./server_records";
import type { SessionEnd, SyncSettings } from "./sync_settings";

export const MIN_PASSWORD_LENGTH = 8;
/** A token whose expiry lies no further ahead than this is renewed. */
export const TOKEN_RENEWAL_WINDOW = 86_400_000;

export type SignInMode = "sign-in" | "sign-up";

export interface Account {
  name?: string | null;
  email: string;
  timezone: string;
}

export interface SignInResult {
  token: string;
  account: Account | null;
}

const EMAIL_FORM = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

/** The first problem with what was typed, or null when it may be sent. */
export function validate_credentials(email: string, password: string, mode: SignInMode): string | null {
  const address = email.trim();
  if (address === "") return "Enter the email address you use for Kelvara Time.";
  if (!EMAIL_FORM.test(address)) return "That does not look like an email address.";
  // Not trimmed: a password of spaces is a password.
  if (password === "") return "Enter your password.";
  if (mode === "sign-up" && password.length < MIN_PASSWORD_LENGTH) {
    return `Passwords need at least ${MIN_PASSWORD_LENGTH} characters. Yours has ${password.length}.`;
  }
  return null;
}

/** The text of a refused login or registration, by status. */
export function sign_in_error_text(status: number, bodyText: string, mode: string, base: string): string {
  let message = "";
  try {
    const parsed: unknown = JSON.parse(bodyText);
    const value = parsed && typeof parsed === "object" ? (parsed as { message?: unknown }).message : undefined;
    if (typeof value === "string") message = value;
  } catch {
    // not JSON: no message of the server's
  }
  if (status === 401 || status === 403) return "That email and password do not match. Check both, or create an account.";
  if (status === 409) return "There is already an account with that email. Sign in instead.";
  if (status === 422 || status === 400) {
    if (message !== "") return message;
    return mode === "sign-up"
      ? `Check the email address and use at least ${MIN_PASSWORD_LENGTH} characters.`
      : "Check the email address and try again.";
  }
  if (status === 404) return `${base} answered, but has no Kelvara Time API at /api/v1. Check the server address.`;
  if (status >= 500) return "The server had a problem. Nothing on this device changed — try again in a moment.";
  return message !== "" ? message : `Sign in failed (${status}).`;
}

/** The token's `exp` (seconds since the epoch) read from its second segment, or null. */
export function read_token_expiry(token: string): number | null {
  const segment = token.split(".")[1];
  if (!segment) return null;
  let base64 = segment.replace(/-/g, "+").replace(/_/g, "/");
  while (base64.length % 4 !== 0) base64 += "=";
  try {
    // atob is the platform's forgiving decoder; each byte becomes one character.
    const payload: unknown = JSON.parse(atob(base64));
    const exp = payload && typeof payload === "object" ? (payload as { exp?: unknown }).exp : undefined;
    return typeof exp === "number" && Number.isFinite(exp) ? exp : null;
  } catch {
    return null;
  }
}

/** Whether the token runs out within the window (or already has). Unreadable tokens are never renewed. */
export function token_needs_renewal(token: string, now: number = Date.now(), window: number = TOKEN_RENEWAL_WINDOW): boolean {
  if (token.trim() === "") return false;
  const exp = read_token_expiry(token);
  if (exp === null) return false;
  return exp * 1000 - now <= window;
}

/** "Good morning, Ann." by the local hour. */
export interface Greeting {
  part: string;
  /** The account's name, "" when there is none; the screen shows it in a direction run of its own. */
  name: string;
}

export function greeting_parts(account: Account | null | undefined, now: Date = new Date()): Greeting {
  const hour = now.getHours();
  const part = hour < 12 ? "Good morning" : hour < 18 ? "Good afternoon" : "Good evening";
  const name = account?.name;
  return { part, name: typeof name === "string" ? name : "" };
}

export function greeting_line(account: Account | null | undefined, now: Date = new Date()): string {
  const { part, name } = greeting_parts(account, now);
  return name !== "" ? `${part}, ${name}.` : `${part}.`;
}

const LETTER = /\p{L}/gu;

function letters(word: string): string[] {
  return word.match(LETTER) ?? [];
}

// One or two upper-case letters of a text, or "" when it gives none.
function initials_of(text: string | null | undefined): string {
  if (!text) return "";
  const words = text.trim().split(/\s+/).filter((w) => w !== "");
  if (words.length === 0) return "";
  if (words.length === 1) return letters(words[0]).slice(0, 2).join("").toUpperCase();
  const first = letters(words[0])[0];
  if (first === undefined) return "";
  const last = letters(words[words.length - 1])[0] ?? "";
  return (first + last).toUpperCase();
}

/** The avatar's letters: from the name, else from the e-mail's local part, else "?". */
export function account_initials(account: Account | null | undefined): string {
  if (!account) return "?";
  const fromName = initials_of(account.name);
  if (fromName !== "") return fromName;
  if (typeof account.email === "string") {
    const local = account.email.split("@")[0].replace(/[._-]+/g, " ");
    const fromEmail = initials_of(local);
    if (fromEmail !== "") return fromEmail;
  }
  return "?";
}

// ---------------------------------------------------------------------------
// Requests

function json_member(text: string, key: string): unknown {
  try {
    const parsed: unknown = JSON.parse(text);
    return parsed && typeof parsed === "object" && !Array.isArray(parsed) ? (parsed as Record<string, unknown>)[key] : undefined;
  } catch {
    return undefined;
  }
}

/** Signs in to an account, or creates one; fails with a text for the form. */
export async function sign_in_or_sign_up(
  apiUrl: string,
  email: string,
  password: string,
  mode: SignInMode,
): Promise<SignInResult> {
  const base = api_base(apiUrl);
  if (base === "") throw new Error("Set the server address before signing in.");
  const token = await post_auth(base, email, password, mode);
  const account = await fetch_account({ apiUrl: base, token, deviceId: "", deviceName: "", timezone: "" });
  return { token, account };
}

async function post_auth(base: string, email: string, password: string, mode: SignInMode): Promise<string> {
  const path = mode === "sign-up" ? "/auth/register" : "/auth/login";
  let reply: HttpReply;
  try {
    reply = await server_fetch(api_url(base, path), request_options("POST", null, { email: email.trim(), password }));
  } catch (error) {
    page_log.warn(`${mode} transport failure base=${base} err=${describe_error_redacted(error)}`);
    throw new Error(`Could not reach ${base}. Tracking keeps running offline — check the address and your connection.`);
  }
  if (!is_success(reply.status)) throw new Error(sign_in_error_text(reply.status, await body_text(reply), mode, base));
  const token = json_member(await body_text(reply), "token");
  if (typeof token !== "string" || token.trim() === "") {
    throw new Error(`${base} replied, but not with a Kelvara Time session. Check the server address.`);
  }
  return token;
}

function bearer_target(settings: SyncSettings): { base: string; token: string } | null {
  const base = api_base(settings.apiUrl);
  const token = settings.token.trim();
  return base === "" || token === "" ? null : { base, token };
}

/**
 * POSTs to a session path with the session's token: the reply, or null without
 * a session, or when no reply came (logged after `unreachable`).
 */
async function post_with_session(settings: SyncSettings, path: string, unreachable: string): Promise<HttpReply | null> {
  const target = bearer_target(settings);
  if (!target) return null;
  try {
    return await server_fetch(api_url(target.base, path), request_options("POST", target.token));
  } catch (error) {
    page_log.info(`${unreachable}: ${describe_error_redacted(error)}`);
    return null;
  }
}

/**
 * The server's `user` as the page holds it. The e-mail must be text; a name
 * that is not text counts as none (the screens then show the e-mail), a zone
 * that is not text as unknown (""). Anything else is refused.
 */
export function read_account(value: unknown): Account {
  const fields = record_fields(value, "account");
  const email = text_field(fields, "email", "account");
  const name = typeof fields.name === "string" ? fields.name : null;
  const timezone = typeof fields.timezone === "string" ? fields.timezone : "";
  return { name, email, timezone };
}

/** The signed-in user, or null on any problem. */
export async function fetch_account(settings: SyncSettings): Promise<Account | null> {
  const target = bearer_target(settings);
  if (!target) return null;
  try {
    const reply = await server_fetch(api_url(target.base, "/me"), request_options("GET", target.token));
    if (!is_success(reply.status)) return null;
    const user = json_member(await body_text(reply), "user");
    if (user === undefined || user === null) return null;
    return read_account(user);
  } catch (error) {
    // The reason names a field, never its value.
    if (error instanceof RecordShapeError) page_log.warn(`account refused: ${error.message}`);
    return null;
  }
}

/** A new token, or null to keep the old one; fails only when the server refuses the session. */
export async function renew_session_token(settings: SyncSettings): Promise<string | null> {
  const reply = await post_with_session(settings, "/auth/refresh", "token refresh skipped");
  if (!reply) return null;
  if (reply.status === 401 || reply.status === 403) throw session_error_from_body(await body_text(reply));
  if (!is_success(reply.status)) {
    page_log.info(`token refresh unavailable status=${reply.status}`);
    return null;
  }
  const token = json_member(await body_text(reply), "token");
  const renewed = typeof token === "string" ? token.trim() : "";
  if (renewed === "") {
    page_log.info("token refresh returned no token");
    return null;
  }
  page_log.info("session token renewed");
  return renewed;
}

const post_logout = (settings: SyncSettings) =>
  post_with_session(settings, "/auth/logout", "sign-out could not reach the server");

/** Revokes the session on the server; true only when the server confirmed it. */
export async function sign_out_on_server(settings: SyncSettings): Promise<boolean> {
  const reply = await post_logout(settings);
  if (!reply) return false;
  if (!is_success(reply.status)) {
    page_log.info(`sign-out not confirmed by server status=${reply.status}`);
    return false;
  }
  return json_member(await body_text(reply), "revoked") === true;
}

// Tokens whose end the server has confirmed in this page's life: never sent
// to it again (a keyring that will not let go of one makes its load be tried
// every few seconds). Memory only; nothing of it is ever stored.
const ended_tokens = new Set<string>();

/**
 * Ends on the server a session whose token this computer is about to drop.
 * "ended" once the server has said the session is over: any 2xx to the
 * sign-out, or any 401 or 403, the answers to a token that opens nothing there
 * any more (revoked, expired, unknown, its account closed). "unreachable" when
 * no answer came; "not-ended" for any other answer (a 5xx, a proxy's 404): the
 * session may still be open, and the caller keeps the token to try again.
 * It never fails.
 */
export async function end_session_on_server(settings: SyncSettings): Promise<SessionEnd> {
  const token = settings.token.trim();
  if (ended_tokens.has(token)) return "ended";
  const reply = await post_logout(settings);
  if (!reply) return "unreachable";
  if (is_success(reply.status) || reply.status === 401 || reply.status === 403) {
    ended_tokens.add(token);
    return "ended";
  }
  page_log.info(`sign-out not confirmed by server status=${reply.status}`);
  return "not-ended";
}
