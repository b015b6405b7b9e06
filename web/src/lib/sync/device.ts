// Device registration: announces this computer to the server under a name, with
// its operating system and time zone; the server's id of it becomes the
// settings' deviceId, which every activity upload carries.
import { api_base, api_url, body_text, is_success, request_options, server_fetch, type HttpReply } from "./server";
import type { DeviceProfile, SyncSettings } from "./sync_settings";

/** The server's record of this device; only its `id` is relied on. */
export interface RegisteredDevice {
  id: string;
  [key: string]: unknown;
}

function message_of(body: string): string {
  try {
    const parsed: unknown = JSON.parse(body);
    const message = parsed && typeof parsed === "object" ? (parsed as { message?: unknown }).message : undefined;
    if (typeof message === "string" && message !== "") return message;
  } catch {
    // not JSON: the body itself below
  }
  return body;
}

/** The text of a refused registration. */
export function registration_error_text(status: number, statusText: string, body: string): string {
  const text = message_of(body);
  if (status === 401 || status === 403) return text !== "" ? text : "Token rejected. Paste a fresh API token and try again.";
  if (text !== "") return text;
  return statusText !== "" ? statusText : `Request failed (${status}).`;
}

async function refused_text(reply: HttpReply): Promise<string> {
  return registration_error_text(reply.status, reply.statusText, await body_text(reply));
}

/** Registers this device; answers the server's record of it. */
export async function register_device(settings: SyncSettings, profile: DeviceProfile): Promise<RegisteredDevice> {
  const base = api_base(settings.apiUrl);
  if (base === "") throw new Error("Set the API URL before registering.");
  if (settings.token.trim() === "") throw new Error("Paste your API token before registering.");
  // Exactly these three keys, whatever else a profile holds.
  const body = { name: profile.name, os: profile.os, timezone: profile.timezone };
  let reply: HttpReply;
  try {
    reply = await server_fetch(api_url(base, "/devices/register"), request_options("POST", settings.token, body));
  } catch {
    throw new Error(
      `Could not reach ${base}. Tracking keeps running offline — check the API URL and your connection, then register again.`,
    );
  }
  if (!is_success(reply.status)) throw new Error(await refused_text(reply));
  let device: unknown;
  try {
    device = (JSON.parse(await body_text(reply)) as { device?: unknown } | null)?.device;
  } catch {
    device = undefined;
  }
  const id = device && typeof device === "object" ? (device as { id?: unknown }).id : undefined;
  if (typeof id !== "string" || id === "") {
    throw new Error("The server did not return a device id. Check the API URL points at a Kelvara Time server.");
  }
  return device as RegisteredDevice;
}

