// Device registration against the test sync server, through the shell's web requests.
import { beforeEach, expect, it } from "vitest";
import { requests_seen, reset_server, seed_user, settings_for, share_host } from "../../../testing/sync_fixture";
import { register_device } from "./device";
import type { DeviceProfile, SyncSettings } from "./sync_settings";

const REGISTER = "/api/v1/devices/register";
const profile: DeviceProfile = { name: "Desk", os: "Windows", timezone: "Europe/Oslo" };

let settings: SyncSettings;

const host = share_host();

beforeEach(async () => {
  await reset_server(host);
  settings = settings_for(host, (await seed_user(host)).token);
});

it("registers with exactly the name, system and zone, and answers the server's record", async () => {
  const device = await register_device(settings, { ...profile, extra: "not sent" } as DeviceProfile);
  expect(device).toMatchObject({ name: "Desk", os: "Windows", timezone: "Europe/Oslo" });
  expect(device.id).toMatch(/^[0-9a-f-]{36}$/);
  const [request] = await requests_seen(host, REGISTER);
  expect(request!.body).toBe('{"name":"Desk","os":"Windows","timezone":"Europe/Oslo"}');
  expect(request!.headers.authorization).toBe(`Bearer ${settings.token}`);
});

it.each([
  ["a 401 with an empty body", { status: 401, body: "" }, "Token rejected. Paste a fresh API token and try again."],
  ["a 403 with a JSON message", { status: 403, body: { message: "Device limit reached." } }, "Device limit reached."],
  ["a 401 with JSON without a message", { status: 401, body: { code: "NOPE" } }, '{"code":"NOPE"}'],
  ["a 502 with an HTML page", { status: 502, body: "<html><h1>Bad gateway</h1></html>" }, "<html><h1>Bad gateway</h1></html>"],
  ["a 500 with an empty body", { status: 500, body: "" }, "Internal Server Error"],
  ["a 200 that is not JSON", { status: 200, body: "ok" }, "The server did not return a device id. Check the API URL points at a Kelvara Time server."],
  ["a 200 with trailing garbage", { status: 200, body: '{"device":{"id":"d1"}} x' }, "The server did not return a device id. Check the API URL points at a Kelvara Time server."],
  ["a device without an id", { status: 201, body: { device: { name: "Desk" } } }, "The server did not return a device id. Check the API URL points at a Kelvara Time server."],
  ["a dropped connection", { drop: true }, "Could not reach {base}. Tracking keeps running offline — check the API URL and your connection, then register again."],
])("fails on %s", async (_, fault, message) => {
  await host.control("/faults", { path: REGISTER, ...fault });
  await expect(register_device(settings, profile)).rejects.toThrow(message.replace("{base}", host.serverUrl));
});

it.each([
  ["a slow reply", { delayMs: 1500 }],
  ["a 307 to the same call", { status: 307, redirect: "{base}/api/v1/devices/register?again=1" }],
])("waits for %s and registers", async (_, fault) => {
  await host.control("/faults", {
    path: REGISTER,
    ...fault,
    ...("redirect" in fault ? { redirect: fault.redirect.replace("{base}", host.serverUrl) } : {}),
  });
  expect((await register_device(settings, profile)).id).not.toBe("");
});

it("reports the server unreachable when a redirect leads nowhere", async () => {
  await host.control("/faults", { path: REGISTER, status: 307, redirect: "http://127.0.0.1:9/api/v1/devices/register" });
  await expect(register_device(settings, profile)).rejects.toThrow(`Could not reach ${host.serverUrl}.`);
});

it("shows the server's text for a token it does not know", async () => {
  await expect(register_device({ ...settings, token: "not.a.token" }, profile)).rejects.toThrow("This token is not valid.");
});

it.each([
  [{ token: "   " }, "Paste your API token before registering."],
  [{ apiUrl: "  " }, "Set the API URL before registering."],
])("sends nothing with %j", async (over, message) => {
  await host.control("/requests", undefined, "DELETE");
  await expect(register_device({ ...settings, ...over }, profile)).rejects.toThrow(message);
  expect(await requests_seen(host)).toEqual([]);
});
