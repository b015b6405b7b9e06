// The page's one way to the native side: command calls (`invoke`) and native
// events (`listen`). Components and services import these two functions and never
// touch a transport; which transport is used is decided once, when the first call
// is made.
//
// Desktop transport (WebKit): the program registers a script message handler with
// reply named "kelvara".
//   call:   window.webkit.messageHandlers.kelvara.postMessage(text), where text is
//           the JSON text {"command": name, "args": {...}};
//   reply:  the promise resolves with the JSON text of the command's reply, or is
//           rejected with the command's error text as the error message.
//   events: the program calls window.__KELVARA_BRIDGE__?.emit(event, payload)
//           with the event name and the payload as JSON text, both passed as
//           function arguments (webkit_web_view_call_async_javascript_function),
//           never spliced into script source. The receiver exists once the page
//           has made its first call or listen; an event before that has no
//           listener to reach anyway.
//
// Browser (the headless shell's loopback bridge, which also serves the page): the
// page is opened at the address the program prints, {bridge url}/?code={code},
// whose code is good once. When this module loads it removes the code from the
// address bar (and so from the history entry) with history.replaceState and
// trades it for the token (POST {url}/page-token with the code in the header
// "Kelvara-Page-Code"; 200 carries {"token": …}). The token is kept in the
// tab's session storage, never in an address or in local storage: a reload
// finds it there, closing the tab forgets it, and an address found later in
// the history opens nothing (the bridge refuses a used code). The bridge is the
// page's own origin. A test host may instead define
// window.__KELVARA_HTTP_BRIDGE__ = {url, token} before the page's script runs.
//   call:   POST {url}/ipc/{command} with "Authorization: Bearer {token}" and the
//           JSON arguments as the body; 200 carries the JSON reply, 400 the error
//           text as a JSON string;
//   events: server-sent events from GET {url}/events (same header); the SSE
//           "event" field is the event name, its "data" the payload as JSON.
//
// A failed call always rejects with a plain text, so callers can show it as is.

export type CommandArgs = Record<string, unknown>;
export type EventHandler = (payload: unknown) => void;
export type Unlisten = () => void;

export interface Transport {
  invoke(command: string, args: CommandArgs): Promise<unknown>;
  listen(event: string, handler: EventHandler): Promise<Unlisten>;
}

export const WEBKIT_HANDLER_NAME = "kelvara";
export const NO_BRIDGE_TEXT = "The Kelvara Time bridge is not available.";
export const USED_ADDRESS_TEXT =
  "This page address has been used already or is not valid: open the address that Kelvara Time printed or wrote last.";
export const PAGE_CODE_HEADER = "Kelvara-Page-Code";
/** The session-storage key of the bridge token: the tab's own copy. */
export const SESSION_TOKEN_KEY = "kelvara.bridgeToken";

interface MessageHandler {
  postMessage(message: unknown): Promise<unknown>;
}

interface PageLocation {
  origin: string;
  pathname: string;
  search: string;
  hash: string;
}

interface BridgeWindow {
  webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> };
  __KELVARA_BRIDGE__?: { emit(event: string, payload: unknown): void };
  __KELVARA_HTTP_BRIDGE__?: { url?: string; token?: string };
  location?: PageLocation;
  history?: { state: unknown; replaceState(state: unknown, unused: string, url: string): void };
  sessionStorage?: Pick<Storage, "getItem" | "setItem">;
}

export interface HttpBridge {
  url: string;
  /** The token, or its exchange under way (which rejects with a plain text). */
  token: string | Promise<string>;
}

/**
 * Takes the one-time code from the address's query ("?code=…") and removes it
 * from the address (other parameters and the fragment stay), so that a reload
 * does not offer a used code again. Null when the address names none.
 */
export function take_page_code(win: BridgeWindow): string | null {
  const location = win.location;
  if (!location) return null;
  const params = new URLSearchParams(location.search);
  const code = params.get("code");
  if (code === null) return null;
  params.delete("code");
  const rest = params.toString();
  try {
    win.history?.replaceState(win.history.state, "", `${location.pathname}${rest ? `?${rest}` : ""}${location.hash}`);
  } catch {
    // An address that cannot be rewritten keeps its code, which is used up anyway.
  }
  return code === "" ? null : code;
}

/** Trades a page address's code for the bridge token; rejects with a plain text. */
export async function exchange_page_code(
  url: string,
  code: string,
  doFetch: typeof globalThis.fetch = globalThis.fetch.bind(globalThis),
): Promise<string> {
  let response: Response;
  try {
    response = await doFetch(`${url}/page-token`, { method: "POST", headers: { [PAGE_CODE_HEADER]: code } });
  } catch (reason) {
    throw rejection_text(reason);
  }
  if (response.status === 403) throw USED_ADDRESS_TEXT;
  if (response.status !== 200) throw `The bridge refused the page address (HTTP ${response.status}).`;
  let token: unknown;
  try {
    token = ((await response.json()) as { token?: unknown } | null)?.token;
  } catch {
    // not JSON: refused below
  }
  if (typeof token !== "string" || token === "") throw "The bridge's answer to the page address is not valid.";
  return token;
}

/**
 * The bridge of a page that the headless shell serves: the page's own origin,
 * with the token traded for the address's code (a fresh code wins: the tab may
 * have been pointed at a new start) or else the one this tab kept. Null outside
 * http(s) or when neither is there.
 */
export function page_bridge(
  win: BridgeWindow,
  exchange: (url: string, code: string) => Promise<string> = exchange_page_code,
): HttpBridge | null {
  const code = take_page_code(win);
  const origin = win.location?.origin ?? "";
  if (!/^https?:\/\//.test(origin)) return null;
  const storage = session_storage(win);
  if (code !== null) {
    const token = exchange(origin, code).then((value) => {
      try {
        storage?.setItem(SESSION_TOKEN_KEY, value);
      } catch {
        // Without session storage the token lasts until a reload.
      }
      return value;
    });
    // Each call awaits it and shows its failure; this only keeps an unawaited
    // rejection from being reported as unhandled.
    token.catch(() => {});
    return { url: origin, token };
  }
  let kept: string | null = null;
  try {
    kept = storage?.getItem(SESSION_TOKEN_KEY) ?? null;
  } catch {
    // storage refused (a browser setting): no kept token
  }
  return kept ? { url: origin, token: kept } : null;
}

function session_storage(win: BridgeWindow): BridgeWindow["sessionStorage"] {
  try {
    return win.sessionStorage;
  } catch {
    return undefined;
  }
}

// Taken before any other code of the page runs, so nothing else reads the code.
const addressBridge = page_bridge(globalThis as unknown as BridgeWindow);

let current: Transport | null | undefined;

/** Calls a native command; resolves with its reply, rejects with its error text. */
export function invoke<T = unknown>(command: string, args: CommandArgs = {}): Promise<T> {
  const transport = active_transport();
  if (!transport) return Promise.reject(NO_BRIDGE_TEXT);
  return transport.invoke(command, args) as Promise<T>;
}

/** Listens to a native event; resolves with the operation that stops listening. */
export function listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  const transport = active_transport();
  if (!transport) return Promise.reject(NO_BRIDGE_TEXT);
  return transport.listen(event, handler as EventHandler);
}

/** Whether the page runs inside the shell: a transport to the native side exists. */
export function bridge_available(): boolean {
  return active_transport() !== null;
}

/** Replaces the transport (tests, test hosts); null means none, undefined detects again. */
export function set_transport(transport: Transport | null | undefined): void {
  current = transport;
}

function active_transport(): Transport | null {
  if (current === undefined) current = detect_transport(globalThis as unknown as BridgeWindow);
  return current;
}

/**
 * The transport that the environment offers: WebKit's handler first, then a test
 * host's HTTP bridge, then the bridge of the page's address or of its tab.
 */
export function detect_transport(win: BridgeWindow, fromAddress: HttpBridge | null = addressBridge): Transport | null {
  if (win.webkit?.messageHandlers?.[WEBKIT_HANDLER_NAME]) return create_webkit_transport(win);
  const http = win.__KELVARA_HTTP_BRIDGE__;
  if (http && typeof http.url === "string" && typeof http.token === "string") {
    return create_http_transport({ url: http.url, token: http.token });
  }
  return fromAddress ? create_http_transport(fromAddress) : null;
}

/** The text of any rejection: an error's message, a string as it is, else its text form. */
export function rejection_text(reason: unknown): string {
  if (reason instanceof Error) return reason.message;
  if (typeof reason === "string") return reason;
  if (reason && typeof reason === "object" && typeof (reason as { message?: unknown }).message === "string") {
    return (reason as { message: string }).message;
  }
  return String(reason);
}

// Handlers by event name, shared by both transports.
class ListenerSet {
  private readonly byEvent = new Map<string, Set<EventHandler>>();

  add(event: string, handler: EventHandler): Unlisten {
    // Each registration is its own entry, so listening twice with one function
    // gives two independent registrations.
    const entry: EventHandler = (payload) => handler(payload);
    let set = this.byEvent.get(event);
    if (!set) this.byEvent.set(event, (set = new Set()));
    set.add(entry);
    return () => {
      const handlers = this.byEvent.get(event);
      if (!handlers) return;
      handlers.delete(entry);
      if (handlers.size === 0) this.byEvent.delete(event);
    };
  }

  get size(): number {
    return this.byEvent.size;
  }

  dispatch(event: string, payload: unknown): void {
    const handlers = this.byEvent.get(event);
    if (!handlers) return;
    for (const handler of [...handlers]) {
      try {
        handler(payload);
      } catch (error) {
        // One failing handler must not keep the event from the others.
        console.error(`handler of ${event} failed`, error);
      }
    }
  }
}

function parse_payload(payload: unknown): { ok: true; value: unknown } | { ok: false } {
  if (typeof payload !== "string") return { ok: true, value: payload ?? null };
  try {
    return { ok: true, value: JSON.parse(payload) };
  } catch {
    return { ok: false };
  }
}

// The longest reply that is kept for the next call's comparison.
const KEPT_REPLY_CHARS = 65_536;

/**
 * The last reply of each command, for the calls that the page repeats every
 * 2 s with the same message: a reply whose text has not changed answers the
 * value it gave last time, without parsing it again, so the caller's check for
 * an unchanged answer is a comparison of identity and the poll leaves no new
 * records for the collector. Callers never change a reply they are given.
 */
class LastReplies {
  private readonly byCommand = new Map<string, { message: string; text: string; value: unknown }>();

  parse(command: string, message: string, text: string): unknown {
    const last = this.byCommand.get(command);
    if (last && last.message === message && last.text === text) return last.value;
    const value: unknown = JSON.parse(text);
    if (text.length <= KEPT_REPLY_CHARS) this.byCommand.set(command, { message, text, value });
    else this.byCommand.delete(command);
    return value;
  }
}

export function create_webkit_transport(win: BridgeWindow, handlerName = WEBKIT_HANDLER_NAME): Transport {
  const listeners = new ListenerSet();
  const lastReplies = new LastReplies();
  const emit = (event: unknown, payload: unknown) => {
    if (typeof event !== "string") return;
    const parsed = parse_payload(payload);
    if (parsed.ok) listeners.dispatch(event, parsed.value);
  };
  // Fixed once: a page script cannot swap the function that receives native events.
  if (!win.__KELVARA_BRIDGE__) {
    Object.defineProperty(win, "__KELVARA_BRIDGE__", {
      value: Object.freeze({ emit }),
      writable: false,
      configurable: false,
      enumerable: false,
    });
  }

  return {
    async invoke(command, args) {
      const handler = win.webkit?.messageHandlers?.[handlerName];
      if (!handler) throw NO_BRIDGE_TEXT;
      const message = JSON.stringify({ command, args });
      let reply: unknown;
      try {
        reply = await handler.postMessage(message);
      } catch (reason) {
        throw rejection_text(reason);
      }
      if (typeof reply !== "string") return reply ?? null;
      try {
        return lastReplies.parse(command, message, reply);
      } catch {
        throw `The reply of ${command} is not JSON.`;
      }
    },
    async listen(event, handler) {
      return listeners.add(event, handler);
    },
  };
}

export interface HttpTransportOptions {
  url: string;
  /** A promise is awaited by every call; its rejection text is the call's. */
  token: string | Promise<string>;
  fetch?: typeof globalThis.fetch;
  /** Delay before the event stream is opened again after it ended or failed. */
  retryMs?: number;
}

export function create_http_transport(options: HttpTransportOptions): Transport {
  const base = options.url.replace(/\/+$/, "");
  const doFetch = options.fetch ?? globalThis.fetch.bind(globalThis);
  const retryMs = options.retryMs ?? 1000;
  const auth = async () => ({ Authorization: `Bearer ${await options.token}` });
  const listeners = new ListenerSet();

  // One event stream for all listeners, open while any listener exists.
  let stream: { controller: AbortController; connected: boolean } | null = null;
  let connectedWaiters: Array<() => void> = [];

  const openStream = () => {
    if (stream) return;
    const current = { controller: new AbortController(), connected: false };
    stream = current;
    const { signal } = current.controller;
    void (async () => {
      while (!signal.aborted) {
        try {
          const response = await doFetch(`${base}/events`, {
            headers: { ...(await auth()), Accept: "text/event-stream" },
            signal,
          });
          if (!response.ok || !response.body) throw new Error(`event stream answered ${response.status}`);
          current.connected = true;
          const waiters = connectedWaiters;
          connectedWaiters = [];
          for (const resolve of waiters) resolve();
          await read_event_stream(response.body, (event, data) => {
            const parsed = parse_payload(data);
            if (parsed.ok && !signal.aborted) listeners.dispatch(event, parsed.value);
          });
        } catch {
          // Dropped or refused: tried again below while anyone still listens.
        }
        current.connected = false;
        if (signal.aborted) break;
        await new Promise((resolve) => setTimeout(resolve, retryMs));
      }
    })();
  };

  const closeStream = () => {
    stream?.controller.abort();
    stream = null;
  };

  return {
    async invoke(command, args) {
      let response: Response;
      try {
        response = await doFetch(`${base}/ipc/${encodeURIComponent(command)}`, {
          method: "POST",
          headers: { ...(await auth()), "Content-Type": "application/json" },
          body: JSON.stringify(args),
        });
      } catch (reason) {
        throw rejection_text(reason);
      }
      const text = await response.text();
      if (response.status === 200) {
        if (text.trim() === "") return null;
        try {
          return JSON.parse(text);
        } catch {
          throw `The reply of ${command} is not JSON.`;
        }
      }
      if (response.status === 400) throw error_text_of_body(text);
      throw `The bridge refused ${command} (HTTP ${response.status}).`;
    },
    listen(event, handler) {
      const remove = listeners.add(event, handler);
      const unlisten: Unlisten = () => {
        remove();
        if (listeners.size === 0) closeStream();
      };
      openStream();
      if (stream?.connected) return Promise.resolve(unlisten);
      // Resolve once the stream is open, so an event sent after listen() answered
      // is not missed.
      return new Promise((resolve) => connectedWaiters.push(() => resolve(unlisten)));
    },
  };
}

// A 400 answer carries the error text as a JSON string; anything else is shown raw.
function error_text_of_body(text: string): string {
  try {
    const value: unknown = JSON.parse(text);
    if (typeof value === "string") return value;
  } catch {
    // not JSON: the raw text below
  }
  return text;
}

/**
 * Reads a server-sent event stream and calls onEvent(event name, data) for each
 * dispatched event ("message" when the event names none).
 */
export async function read_event_stream(
  body: ReadableStream<Uint8Array>,
  onEvent: (event: string, data: string) => void,
): Promise<void> {
  const reader = body.getReader();
  const decoder = new TextDecoder();
  let buffer = "";
  let eventName = "";
  let data: string[] = [];

  const line = (text: string) => {
    if (text === "") {
      if (data.length > 0) onEvent(eventName || "message", data.join("\n"));
      eventName = "";
      data = [];
      return;
    }
    if (text.startsWith(":")) return;
    const colon = text.indexOf(":");
    const field = colon < 0 ? text : text.slice(0, colon);
    let value = colon < 0 ? "" : text.slice(colon + 1);
    if (value.startsWith(" ")) value = value.slice(1);
    if (field === "event") eventName = value;
    else if (field === "data") data.push(value);
  };

  for (;;) {
    const { done, value } = await reader.read();
    buffer += decoder.decode(value, { stream: !done });
    // Lines end in CRLF, LF or CR; a CR at the very end may still be half of a CRLF.
    let match: RegExpExecArray | null;
    const eol = /\r\n|\n|\r(?!$)/g;
    let start = 0;
    while ((match = eol.exec(buffer)) !== null) {
      line(buffer.slice(start, match.index));
      start = match.index + match[0].length;
    }
    buffer = buffer.slice(start);
    if (done) {
      // An event without its closing blank line is not dispatched.
      return;
    }
  }
}
