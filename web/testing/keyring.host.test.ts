// The program with each kind of secret service the host can give it: the
// session's keyring unlocked, locked, or no secret service on the bus at all.
// The page's sign-in token goes through these commands.
import { afterEach, describe, expect, it } from "vitest";
import { end_session_on_server } from "../src/lib/sync/account.ts";
import { STORAGE_KEYS } from "../src/lib/page/storage.ts";
import {
  KeyringLockedError,
  load_sync_settings,
  save_sync_settings,
  SYNC_SERVER_ORIGIN,
  WAITING_NOT_ENDED_SAVE_TEXT,
} from "../src/lib/sync/sync_settings.ts";
import { startHost, type Host, type KeyringMode } from "./host.ts";
import { interpose_bridge, keyring_pid, pause_keyring } from "./keyring.ts";
import { useHostTransport } from "./node_transport.ts";
import { requests_seen, seed_user } from "./sync_helpers.ts";

let host: Host | null = null;
let restore: (() => void) | null = null;
afterEach(async () => {
  restore?.();
  await host?.stop();
  host = restore = null;
});

describe.each<[KeyringMode, boolean, "kept" | "refused"]>([
  ["unlocked", true, "kept"],
  ["locked", true, "refused"],
  ["absent", false, "refused"],
])("with the keyring %s", (keyring, available, token) => {
  it(`starts, reports the store ${available ? "available" : "missing"} and a token is ${token}`, async () => {
    host = await startHost({ keyring });
    expect(await host.invoke("get_tracking_status")).toBe(true);
    expect(await host.invoke("secrets_available")).toBe(available);

    const stored = host.invoke("secret_set", { key: "sync_token", value: "token-for-the-test" });
    if (token === "kept") {
      await stored;
      expect(await host.invoke("secret_get", { key: "sync_token" })).toBe("token-for-the-test");
    } else {
      await expect(stored).rejects.toThrow(/\S/);
      expect(await host.invoke("secret_get", { key: "sync_token" }).catch(() => null)).toBeNull();
    }
  });
});

// A keyring that pauses a little longer than a read waits for it, just as the
// page reads the stored sign-in: the page must not take the read that went
// unanswered for "signed out" (and a later save would then drop the sign-in).
describe("with a keyring that pauses while the page loads", () => {
  it("loads the stored sign-in, or fails the load; never signed out", async () => {
    host = await startHost({ keyring: "unlocked" });
    restore = useHostTransport(host);
    const signedIn = { apiUrl: SYNC_SERVER_ORIGIN, token: "tok-7", deviceId: "dev-7", deviceName: "Desk", timezone: "UTC" };
    await save_sync_settings(signedIn);
    const pid = await keyring_pid(host);

    let paused: Promise<void> | null = null;
    interpose_bridge(host, async (command, args) => {
      // Stopped just before the read goes out, for longer than it waits.
      if (command === "secret_get" && args?.key === "sync_token" && paused === null) paused = pause_keyring(pid, 1500);
    });
    let failure: unknown = null;
    const loaded = await load_sync_settings(end_session_on_server).catch((error: unknown) => {
      failure = error;
      return null;
    });
    expect(paused).not.toBeNull();
    await paused;
    // A read cut short fails the load as "locked", which the page tries again.
    if (failure !== null) expect(failure).toBeInstanceOf(KeyringLockedError);
    else expect(loaded).toEqual(signedIn);

    // Once the keyring answers, the next load has the sign-in.
    expect(await load_sync_settings(end_session_on_server)).toEqual(signedIn);
  });
});

// A sign-in signed out while the keyring could not be reached waits in it to
// be ended on the server. Any 401 or 403 to its sign-out says that token opens
// nothing there any more: it is ended, and the next sign-in takes its place in
// the keyring. Another answer keeps it, and the sign-in says what happened.
describe("a new sign-in while an earlier one waits in the keyring", () => {
  it.each<[string, object, boolean]>([
    ["a 401 without a code", { status: 401, body: { message: "Unknown session." } }, true],
    ["a 403 with a code", { status: 403, body: { code: "TOKEN_REVOKED" } }, true],
    ["a 403 of a closed account", { status: 403, body: { message: "This account was closed." } }, true],
    ["a 500", { status: 500, body: { message: "Internal error." } }, false],
  ])("with %s to its sign-out", async (_, reply, ends) => {
    host = await startHost({ keyring: "unlocked" });
    restore = useHostTransport(host);
    const earlier = (await seed_user(host)).token;
    await host.invoke("secret_set", { key: "sync_token", value: earlier });
    await host.invoke("secret_set", { key: "device_id", value: "dev-A" });
    const marked = JSON.stringify({ deviceName: "Desk", signedOutStore: true });
    localStorage.setItem(STORAGE_KEYS.sync, marked);
    await host.control("/faults", { path: "/api/v1/auth/logout", times: 2, ...reply });

    const signedIn = { apiUrl: SYNC_SERVER_ORIGIN, token: "tok-C", deviceId: "dev-C", deviceName: "Desk", timezone: "UTC" };
    const save = save_sync_settings(signedIn, { end_session: end_session_on_server });
    if (ends) {
      await save;
      expect(await host.invoke("secret_get", { key: "sync_token" })).toBe("tok-C");
      expect(await host.invoke("secret_get", { key: "device_id" })).toBe("dev-C");
      expect(localStorage.getItem(STORAGE_KEYS.sync)).not.toMatch(/tok-C|dev-C|signedOutStore/);
      expect(await load_sync_settings(end_session_on_server)).toEqual(signedIn);
    } else {
      await expect(save).rejects.toThrow(WAITING_NOT_ENDED_SAVE_TEXT);
      expect(await host.invoke("secret_get", { key: "sync_token" })).toBe(earlier);
      expect(localStorage.getItem(STORAGE_KEYS.sync)).toBe(marked);
    }
    const logouts = await requests_seen(host, "/api/v1/auth/logout");
    expect(logouts.map((seen) => seen.headers.authorization)).toEqual([`Bearer ${earlier}`]);
  });
});
