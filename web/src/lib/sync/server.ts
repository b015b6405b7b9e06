// The one frame of every request to the sync server: the base address, the
// bearer header, the JSON bodies, the request function and the reading of a
// refusal; the session error that the page treats apart from all others; and
// the page's log, which never carries user text in clear.
import { commands } from "../native/commands";
import { in_shell, page_fetch, shell_fetch, shell_log, type HttpReply, type HttpRequest } from "../shell/shell";

export type { HttpReply, HttpRequest };

/** The settings' address trimmed, without one trailing "/". */
export function api_base(apiUrl: string): string {
  const trimmed = apiUrl.trim();
  return trimmed.endsWith("/") ? trimmed.slice(0, -1) : trimmed;
}

/** {base}/api/v1{path}, with the query after "?" when there is one. */
export function api_url(base: string, path: string, query?: string): string {
  return `${base}/api/v1${path}${query ? `?${query}` : ""}`;
}

/**
 * The options of one request: "Authorization" when a token is given (sent
 * trimmed), "Content-Type" and a JSON body when a body is given; keys whose
 * value is undefined are left out of the body.
 */
export function request_options(method: string, token: string | null, body?: object): HttpRequest {
  const headers: Record<string, string> = {};
  if (token !== null) headers.Authorization = `Bearer ${token.trim()}`;
  if (body === undefined) return { method, headers };
  headers["Content-Type"] = "application/json";
  return { method, headers, body: JSON.stringify(body) };
}

/**
 * Sends a request: through the shell's web requests inside the shell, else
 * through the page's own fetch. Rejects only when the request cannot be
 * carried out; a refused reply resolves like any other.
 */
export function server_fetch(url: string, request: HttpRequest = {}): Promise<HttpReply> {
  return in_shell() ? shell_fetch(url, request) : page_fetch(url, request);
}

export const is_success = (status: number): boolean => status >= 200 && status <= 299;

// ---------------------------------------------------------------------------
// Refusals

export interface Refusal {
  /** the text for the user */
  message: string;
  /** the server's code, when it sent a text one (the empty text included) */
  code: string | null;
  /** the body as text ("" when it could not be read) */
  body: string;
}

export async function body_text(reply: HttpReply): Promise<string> {
  try {
    return await reply.text();
  } catch {
    return "";
  }
}

function parsed_object(text: string): Record<string, unknown> | null {
  try {
    const value: unknown = JSON.parse(text);
    return value && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

/** The common reading of a refused reply whose body has been read as text. */
export function refusal_of(status: number, statusText: string, body: string): Refusal {
  const parsed = parsed_object(body);
  const message = parsed?.message;
  const code = parsed?.code;
  let text: string;
  if (message) text = typeof message === "string" ? message : JSON.stringify(message);
  else if (body !== "") text = body;
  else if (statusText !== "") text = statusText;
  else text = `Request failed (${status}).`;
  return { message: text, code: typeof code === "string" ? code : null, body };
}

export async function read_refusal(reply: HttpReply): Promise<Refusal> {
  return refusal_of(reply.status, reply.statusText, await body_text(reply));
}

// ---------------------------------------------------------------------------
// The session error

export type SessionEndReason = "expired" | "revoked" | "rejected";

export class SessionExpiredError extends Error {
  readonly reason: SessionEndReason;

  constructor(reason: SessionEndReason, message: string) {
    super(message);
    this.name = "SessionExpiredError";
    this.reason = reason;
  }
}

/** The session error of a 401 or 403 reply, from its body text; never fails. */
export function session_error_from_body(body: string): SessionExpiredError {
  const parsed = parsed_object(body);
  const code = parsed?.code;
  const message = parsed?.message;
  if (code === "TOKEN_EXPIRED") {
    return new SessionExpiredError(
      "expired",
      "Your session has expired. Sign in again to resume syncing — nothing recorded on this computer has been lost.",
    );
  }
  if (code === "TOKEN_REVOKED") {
    return new SessionExpiredError(
      "revoked",
      "This session was signed out from elsewhere. Sign in again to resume syncing.",
    );
  }
  if (typeof message === "string" && message.trim() !== "") {
    return new SessionExpiredError("rejected", `The server rejected this device's sign-in: ${message}`);
  }
  return new SessionExpiredError(
    "rejected",
    "The server rejected this device's sign-in. Sign in again to resume syncing.",
  );
}

export function is_session_expired(error: unknown): error is SessionExpiredError {
  return error instanceof SessionExpiredError;
}

// ---------------------------------------------------------------------------
// The log

/** "<empty>", or "<redacted:{n} chars>" with n the code points of the trimmed text. */
export function redact_log_text(text?: string | null): string {
  const trimmed = (text ?? "").trim();
  return trimmed === "" ? "<empty>" : `<redacted:${[...trimmed].length} chars>`;
}

/** An error as its name and its redacted message; any other value as unknown(…). */
export function describe_error_redacted(error: unknown): string {
  if (error instanceof Error) return `${error.name}(${redact_log_text(error.message)})`;
  let text: string;
  try {
    text = String(error);
  } catch {
    text = "";
  }
  return `unknown(${redact_log_text(text)})`;
}

function log_at(level: "info" | "warn" | "error"): (message: string) => void {
  return (message) => {
    // Outside the shell there is no log file; the caller never waits for one.
    if (!in_shell()) return;
    shell_log(level, message).catch(() => {});
  };
}

/** The page's records in the program's log file. Never pass user text in clear. */
export const page_log = { info: log_at("info"), warn: log_at("warn"), error: log_at("error") };

export function read_log_directory(): Promise<string> {
  return commands.log_directory();
}

export async function open_log_directory(): Promise<void> {
  await commands.reveal_log_directory();
}
