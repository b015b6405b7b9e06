// The program with each kind of secret service the host can give it: the
// session's keyring unlocked, locked, or no secret service on the bus at all.
// The page's sign-in token goes through these commands.
import { afterEach, describe, expect, it } from "vitest";
import { end_session_on_server } from "../src/lib/sync/account.ts";
import { KeyringLockedError, load_sync_settings, save_sync_settings, SYNC_SERVER_ORIGIN } from "../src/lib/sync/sync_settings.ts";
import { startHost, type Host, type KeyringMode } from "./host.ts";
import { interpose_bridge, keyring_pid, pause_keyring } from "./keyring.ts";
import { useHostTransport } from "./node_transport.ts";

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
