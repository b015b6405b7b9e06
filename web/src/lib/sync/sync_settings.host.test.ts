// Sync settings against the program's real secret commands over a real
// keyring: unlocked, locked, and no secret service at all.
import { afterEach, describe, expect, it } from "vitest";
import { startHost, type Host, type KeyringMode } from "../../../testing/host";
import { interpose_bridge, keyring_holds, lock_keyring, unlock_keyring } from "../../../testing/keyring";
import { useHostTransport } from "../../../testing/node_transport";
import { requests_seen, seed_user } from "../../../testing/sync_helpers";
import { eventually } from "../../../testing/wait";
import { STORAGE_KEYS } from "../page/storage";
import { end_session_on_server, fetch_account } from "./account";
import {
  KeyringLockedError,
  load_sync_settings,
  save_sync_settings,
  secret_store_missing,
  SYNC_SERVER_ORIGIN,
} from "./sync_settings";

let host: Host | undefined;
let restore: (() => void) | undefined;

async function start(keyring: KeyringMode): Promise<Host> {
  host = await startHost({ keyring });
  restore = useHostTransport(host);
  return host;
}

afterEach(async () => {
  restore?.();
  await host?.stop();
  host = restore = undefined;
});

const SIGNED_IN = {
  apiUrl: SYNC_SERVER_ORIGIN,
  token: "tok-123",
  deviceId: "dev-9",
  deviceName: "Desk",
  timezone: "Europe/Berlin",
};

describe("with an unlocked keyring", () => {
  it("keeps token and device id in the keyring only, and signing out removes them", async () => {
    const h = await start("unlocked");
    expect(await secret_store_missing()).toBe(false);
    await save_sync_settings(SIGNED_IN);
    expect(await h.invoke("secret_get", { key: "sync_token" })).toBe("tok-123");
    expect(await h.invoke("secret_get", { key: "device_id" })).toBe("dev-9");
    expect(JSON.parse(localStorage.getItem(STORAGE_KEYS.sync)!)).toEqual({
      apiUrl: SYNC_SERVER_ORIGIN,
      deviceName: "Desk",
      timezone: "Europe/Berlin",
    });
    expect(await load_sync_settings(end_session_on_server)).toEqual(SIGNED_IN);

    await save_sync_settings({ ...SIGNED_IN, token: "", deviceId: "" });
    expect(await h.invoke("secret_get", { key: "sync_token" })).toBeNull();
    expect((await load_sync_settings(end_session_on_server)).token).toBe("");
  });

  it("moves a token left in local storage into the keyring", async () => {
    const h = await start("unlocked");
    localStorage.setItem(STORAGE_KEYS.sync, JSON.stringify({ token: " tok-old ", deviceName: "Desk" }));
    expect((await load_sync_settings(end_session_on_server)).token).toBe("tok-old");
    expect(await h.invoke("secret_get", { key: "sync_token" })).toBe("tok-old");
    expect(localStorage.getItem(STORAGE_KEYS.sync)).not.toContain("tok-old");
  });
});

// A locked keyring answers reads (with nothing) but refuses writes.
describe("with a locked keyring", () => {
  it("fails the save instead of putting the token in local storage", async () => {
    await start("locked");
    localStorage.setItem(STORAGE_KEYS.sync, JSON.stringify({ deviceName: "Old" }));
    expect(await secret_store_missing()).toBe(false);
    await expect(save_sync_settings(SIGNED_IN)).rejects.toThrow(/^Could not save the sync settings on this computer: ./);
    expect(JSON.parse(localStorage.getItem(STORAGE_KEYS.sync)!)).toEqual({ deviceName: "Old" });
  });

  it("fails the load, rather than reading a token left in local storage as the sign-in", async () => {
    await start("locked");
    const left = JSON.stringify({ token: "tok-left", deviceId: "dev-left", deviceName: "Old" });
    localStorage.setItem(STORAGE_KEYS.sync, left);
    await expect(load_sync_settings(end_session_on_server)).rejects.toBeInstanceOf(KeyringLockedError);
    expect(localStorage.getItem(STORAGE_KEYS.sync)).toBe(left);
  });
});

describe("with a keyring that locks and opens again", () => {
  it("while locked, loads and saves fail and nothing is wiped; once open, the stored sign-in loads", async () => {
    const h = await start("unlocked");
    await save_sync_settings(SIGNED_IN);
    const record = localStorage.getItem(STORAGE_KEYS.sync);
    await lock_keyring(h);
    await expect(load_sync_settings(end_session_on_server)).rejects.toBeInstanceOf(KeyringLockedError);
    for (const settings of [{ ...SIGNED_IN, token: "", deviceId: "" }, { ...SIGNED_IN, token: "tok-other" }]) {
      await expect(save_sync_settings(settings)).rejects.toBeInstanceOf(KeyringLockedError);
    }
    expect(localStorage.getItem(STORAGE_KEYS.sync)).toBe(record);
    expect([await keyring_holds(h, "sync_token"), await keyring_holds(h, "device_id")]).toEqual([true, true]);

    await unlock_keyring(h);
    expect(await load_sync_settings(end_session_on_server)).toEqual(SIGNED_IN);
  });

  it("a later sign-in left in local storage takes the keyring's place once it opens, and the older one is revoked", async () => {
    const h = await start("unlocked");
    const older = (await seed_user(h)).token;
    const later = (await seed_user(h)).token;
    await save_sync_settings({ ...SIGNED_IN, token: older });
    await lock_keyring(h);
    // What an earlier page put there when it took the locked keyring for none.
    localStorage.setItem(STORAGE_KEYS.sync, JSON.stringify({ ...SIGNED_IN, token: later, deviceId: "dev-later" }));
    await unlock_keyring(h);

    expect(await load_sync_settings(end_session_on_server)).toEqual({ ...SIGNED_IN, token: later, deviceId: "dev-later" });
    expect(await h.invoke("secret_get", { key: "sync_token" })).toBe(later);
    expect(await h.invoke("secret_get", { key: "device_id" })).toBe("dev-later");
    expect(localStorage.getItem(STORAGE_KEYS.sync)).not.toMatch(/token|dev-later/);
    const logouts = await eventually(async () => {
      const seen = await requests_seen(h, "/api/v1/auth/logout");
      expect(seen).toHaveLength(1);
      return seen;
    });
    expect(logouts[0]!.headers.authorization).toBe(`Bearer ${older}`);
  });
});

// The keyring locks between two of the load's calls: after it answered
// "usable", before the page's next one.
describe("with a keyring that locks in the middle of a load", () => {
  it("a move into it that fails fails the load and keeps the record; the next load moves it", async () => {
    const h = await start("unlocked");
    const left = JSON.stringify({ token: "tok-left", deviceId: "dev-left", deviceName: "Desk" });
    localStorage.setItem(STORAGE_KEYS.sync, left);
    let locked = false;
    interpose_bridge(h, async (command) => {
      if (command === "secret_set" && !locked) {
        locked = true;
        await lock_keyring(h);
      }
    });
    await expect(load_sync_settings(end_session_on_server)).rejects.toThrow(/./);
    expect(localStorage.getItem(STORAGE_KEYS.sync)).toBe(left);

    await unlock_keyring(h);
    expect(await load_sync_settings(end_session_on_server)).toMatchObject({ token: "tok-left", deviceId: "dev-left" });
    expect(await h.invoke("secret_get", { key: "sync_token" })).toBe("tok-left");
    expect(localStorage.getItem(STORAGE_KEYS.sync)).not.toMatch(/tok-left|dev-left/);
  });

  it("a read that fails is not taken for a missing sign-in", async () => {
    const h = await start("unlocked");
    await save_sync_settings(SIGNED_IN);
    let locked = false;
    interpose_bridge(h, async (command) => {
      if (command === "secret_get" && !locked) {
        locked = true;
        await lock_keyring(h);
      }
    });
    await expect(load_sync_settings(end_session_on_server)).rejects.toBeInstanceOf(KeyringLockedError);
    await unlock_keyring(h);
    expect(await load_sync_settings(end_session_on_server)).toEqual(SIGNED_IN);
  });
});

describe("a sign-out in a session without a secret service", () => {
  /**
   * A session with no secret service signs in as B (kept in the record) and
   * out; a later session's keyring still holds account A's sign-in from
   * before. Answers that later session's host and A's token.
   */
  async function signed_out_without_keyring(): Promise<{ h: Host; older: string }> {
    await start("absent");
    await save_sync_settings({ ...SIGNED_IN, token: "tok-B", deviceId: "dev-B" });
    await save_sync_settings({ ...SIGNED_IN, token: "", deviceId: "", deviceName: "" }, { forget: true });
    const record = localStorage.getItem(STORAGE_KEYS.sync)!;
    expect(JSON.parse(record)).toMatchObject({ signedOutStore: true });
    restore?.();
    await host?.stop();

    const h = await start("unlocked");
    const older = (await seed_user(h)).token;
    await h.invoke("secret_set", { key: "sync_token", value: older });
    await h.invoke("secret_set", { key: "device_id", value: "dev-A" });
    localStorage.setItem(STORAGE_KEYS.sync, record);
    return { h, older };
  }

  it("is not undone by the keyring of a later session: the sign-in it held is revoked and deleted", async () => {
    const { h, older } = await signed_out_without_keyring();

    expect(await load_sync_settings(end_session_on_server)).toMatchObject({ token: "", deviceId: "" });
    expect([await keyring_holds(h, "sync_token"), await keyring_holds(h, "device_id")]).toEqual([false, false]);
    const logouts = await eventually(async () => {
      const seen = await requests_seen(h, "/api/v1/auth/logout");
      expect(seen).toHaveLength(1);
      return seen;
    });
    expect(logouts[0]!.headers.authorization).toBe(`Bearer ${older}`);
    expect((await load_sync_settings(end_session_on_server)).token).toBe("");
  });

  it("keeps the sign-in it held while the server cannot be reached, and ends it at the first load that reaches it", async () => {
    const { h, older } = await signed_out_without_keyring();
    const record = localStorage.getItem(STORAGE_KEYS.sync);
    await h.control("/faults", { path: "/api/v1/auth/logout", drop: true });

    expect(await load_sync_settings(end_session_on_server)).toMatchObject({ token: "", deviceId: "" });
    expect(await h.invoke("secret_get", { key: "sync_token" })).toBe(older);
    expect(await h.invoke("secret_get", { key: "device_id" })).toBe("dev-A");
    expect(localStorage.getItem(STORAGE_KEYS.sync)).toBe(record);
    const account = { apiUrl: h.serverUrl, token: older, deviceId: "", deviceName: "", timezone: "" };
    expect(await fetch_account(account)).not.toBeNull();

    expect(await load_sync_settings(end_session_on_server)).toMatchObject({ token: "", deviceId: "" });
    expect([await keyring_holds(h, "sync_token"), await keyring_holds(h, "device_id")]).toEqual([false, false]);
    expect(localStorage.getItem(STORAGE_KEYS.sync)).not.toContain("signedOutStore");
    const logouts = await requests_seen(h, "/api/v1/auth/logout");
    expect(logouts.map((seen) => seen.headers.authorization)).toEqual([`Bearer ${older}`, `Bearer ${older}`]);
    expect(await fetch_account(account)).toBeNull();
  });
});

describe("without a secret service", () => {
  it("counts the secret store as missing and keeps the whole record in local storage", async () => {
    await start("absent");
    expect(await secret_store_missing()).toBe(true);
    await save_sync_settings(SIGNED_IN);
    expect(JSON.parse(localStorage.getItem(STORAGE_KEYS.sync)!)).toEqual(SIGNED_IN);
    expect(await load_sync_settings(end_session_on_server)).toEqual(SIGNED_IN);
  });
});
