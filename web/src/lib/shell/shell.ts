// Thin wrappers of the shell's extensions that the page uses: web requests
// carried out natively, the log file, the opener, notifications, start at
// login, the updater, the process, and the three native events.
import { bridge_available, listen, type Unlisten } from "../native/bridge";
import { call_shell, type HttpHeaders, type UpdateOffer } from "../native/commands";

/** True when the page runs inside the shell (it has a way to the native side). */
export function in_shell(): boolean {
  return bridge_available();
}

// ---------------------------------------------------------------------------
// Web requests

export interface HttpRequest {
  method?: string;
  headers?: Record<string, string>;
  body?: string;
}

/** A reply with any status; the body is read once and kept. */
export interface HttpReply {
  status: number;
  statusText: string;
  text(): Promise<string>;
  json(): Promise<unknown>;
}

function reply_of(status: number, statusText: string, body: Promise<string>): HttpReply {
  return {
    status,
    statusText,
    text: () => body,
    json: async () => JSON.parse(await body) as unknown,
  };
}

/**
 * Sends a request through the shell's web-request extension. Rejects when the
 * request cannot be carried out (no connection, a refused destination); a reply
 * of any status resolves.
 */
export async function shell_fetch(url: string, request: HttpRequest = {}): Promise<HttpReply> {
  const headers: HttpHeaders = Object.entries(request.headers ?? {});
  const rid = await call_shell("plugin:http|fetch", {
    clientConfig: { method: request.method ?? "GET", url, headers, data: request.body ?? null },
  });
  const head = await call_shell("plugin:http|fetch_send", { rid });
  // Read at once: the extension keeps a response until its body is read.
  const bytes = await call_shell("plugin:http|fetch_read_body", { rid: head.rid ?? rid });
  const text = new TextDecoder().decode(Uint8Array.from(bytes));
  return reply_of(head.status, head.statusText, Promise.resolve(text));
}

/** The same request through the page's own fetch (the page opened outside the shell). */
export async function page_fetch(url: string, request: HttpRequest = {}): Promise<HttpReply> {
  const response = await fetch(url, { method: request.method ?? "GET", headers: request.headers, body: request.body });
  return reply_of(response.status, response.statusText, response.text());
}

// ---------------------------------------------------------------------------
// Log, opener, notifications, start at login, process

export type LogLevel = "info" | "warn" | "error";
const LOG_LEVELS = { info: 3, warn: 4, error: 5 } as const;

/** Hands one record to the shell's log file; resolves when the shell took it. */
export function shell_log(level: LogLevel, message: string): Promise<null> {
  return call_shell("plugin:log|log", { level: LOG_LEVELS[level], message });
}

export function open_url(url: string): Promise<null> {
  return call_shell("plugin:opener|open_url", { url });
}

export function notification_permission_granted(): Promise<boolean> {
  return call_shell("plugin:notification|is_permission_granted", {});
}

export function request_notification_permission(): Promise<"granted" | "denied"> {
  return call_shell("plugin:notification|request_permission", {});
}

export function notify(title: string, body?: string): Promise<null> {
  return call_shell("plugin:notification|notify", { options: body === undefined ? { title } : { title, body } });
}

export function autostart_is_enabled(): Promise<boolean> {
  return call_shell("plugin:autostart|is_enabled", {});
}

export function autostart_enable(): Promise<null> {
  return call_shell("plugin:autostart|enable", {});
}

export function autostart_disable(): Promise<null> {
  return call_shell("plugin:autostart|disable", {});
}

export function restart_app(): Promise<null> {
  return call_shell("plugin:process|restart", {});
}

// ---------------------------------------------------------------------------
// Updater

export type { UpdateOffer };

export type DownloadEvent =
  | { event: "Started"; data: { contentLength?: number } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished"; data: Record<string, never> };

export const UPDATER_DOWNLOAD_EVENT = "updater://download";

/** The newer version the feed offers, or null when there is none. */
export function check_update(): Promise<UpdateOffer | null> {
  return call_shell("plugin:updater|check", {});
}

let nextChannel = 1;

/** Downloads, verifies and installs an offered update, reporting its download events. */
export async function download_and_install(offer: UpdateOffer, onEvent?: (event: DownloadEvent) => void): Promise<void> {
  if (!onEvent) {
    await call_shell("plugin:updater|download_and_install", { rid: offer.rid });
    return;
  }
  const channel = nextChannel++;
  const unlisten = await listen<{ channel?: unknown } & DownloadEvent>(UPDATER_DOWNLOAD_EVENT, (payload) => {
    if (payload && payload.channel === channel) onEvent({ event: payload.event, data: payload.data } as DownloadEvent);
  });
  try {
    await call_shell("plugin:updater|download_and_install", { rid: offer.rid, onEvent: channel });
  } finally {
    unlisten();
  }
}

// ---------------------------------------------------------------------------
// Native events

export type TrayCommand = "focus" | "timer" | "dashboard" | "sync" | "exclusions" | "tracking-changed";
export type DeepLinkAction = { kind: "startFocus"; minutes: number } | { kind: "openPrivacy" } | { kind: "show" };

const TRAY_COMMANDS: readonly string[] = ["focus", "timer", "dashboard", "sync", "exclusions", "tracking-changed"];

/** Tray items and the global shortcut; payloads the page does not know are dropped. */
export function listen_tray_command(handler: (command: TrayCommand) => void): Promise<Unlisten> {
  return listen<unknown>("tray://command", (payload) => {
    if (typeof payload === "string" && TRAY_COMMANDS.includes(payload)) handler(payload as TrayCommand);
  });
}

export function listen_hidden_to_tray(handler: () => void): Promise<Unlisten> {
  return listen<unknown>("window://hidden-to-tray", () => handler());
}

export function listen_deep_link(handler: (action: DeepLinkAction) => void): Promise<Unlisten> {
  return listen<unknown>("deep-link://action", (payload) => {
    const action = deep_link_action(payload);
    if (action) handler(action);
  });
}

function deep_link_action(payload: unknown): DeepLinkAction | null {
  if (!payload || typeof payload !== "object") return null;
  const { kind, minutes } = payload as { kind?: unknown; minutes?: unknown };
  if (kind === "openPrivacy" || kind === "show") return { kind };
  if (kind === "startFocus" && typeof minutes === "number" && Number.isInteger(minutes) && minutes >= 1 && minutes <= 480) {
    return { kind, minutes };
  }
  return null;
}
