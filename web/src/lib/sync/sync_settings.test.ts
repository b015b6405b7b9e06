import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { set_transport } from "../native/bridge";
import type { SecretStoreState } from "../native/records";
import { STORAGE_KEYS } from "../page/storage";
import {
  load_sync_settings,
  page_time_zone,
  read_device_profile,
  resolve_api_url,
  save_sync_settings,
  KEYRING_LOCKED_SAVE_TEXT,
  KeyringLockedError,
  secret_store_missing,
  WAITING_NOT_ENDED_SAVE_TEXT,
  WAITING_SAVE_TEXT,
  WAITING_UNREACHABLE_SAVE_TEXT,
  SYNC_SERVER_ORIGIN,
  type SessionEnd,
  type SyncSettings,
} from "./sync_settings";

// A secret store behind the secret commands, with failures on demand.
function fake_store(options: { state?: SecretStoreState | "unknown"; entries?: Record<string, string> } = {}) {
  const store = {
    state: options.state ?? "usable",
    entries: new Map(Object.entries(options.entries ?? {})),
    failSet: new Set<string>(),
    failDelete: new Set<string>(),
    // Reads that reject: cut short, locked, no service.
    failGet: new Set<string>(),
    // The bridge itself failing, as when the program ended under the open page.
    unreachable: false,
    calls: [] as string[],
    deviceInfo: null as unknown,
    // Runs before each read: a test locks the keyring between two calls here.
    beforeGet: (_key: string) => {},
  };
  set_transport({
    listen: async () => () => {},
    invoke: async (command, args) => {
      const key = String(args.key);
      store.calls.push(args.key === undefined ? command : `${command} ${key}`);
      switch (command) {
        case "secret_store_state":
          if (store.unreachable) throw new Error("Failed to fetch");
          return store.state;
        case "secret_get":
          store.beforeGet(key);
          if (store.failGet.has(key)) throw "the keyring did not answer in time";
          // As the program answers: a read that fails is null, like a missing entry.
          if (store.state !== "usable") return null;
          return store.entries.get(key) ?? null;
        case "secret_set":
          if (store.state === "absent") throw "no secret service";
          if (store.failSet.has(key)) throw "Cannot create an item in a locked collection";
          store.entries.set(key, String(args.value));
          return null;
        case "secret_delete":
          if (store.state === "absent") throw "no secret service";
          if (store.failDelete.has(key)) throw "Cannot delete an item in a locked collection";
          store.entries.delete(key);
          return null;
        case "get_device_info":
          if (!store.deviceInfo) throw "no facts";
          return store.deviceInfo;
      }
      throw `unexpected ${command}`;
    },
  });
  return store;
}

const record = (): unknown => JSON.parse(localStorage.getItem(STORAGE_KEYS.sync) ?? "null");
const put_record = (value: object) => localStorage.setItem(STORAGE_KEYS.sync, JSON.stringify(value));

const SIGNED_IN: SyncSettings = {
  apiUrl: SYNC_SERVER_ORIGIN,
  token: "tok-new",
  deviceId: "dev-new",
  deviceName: "Desk",
  timezone: "Europe/Berlin",
};

// The server's side of ending a session: confirms, or cannot be reached.
const server_confirms = () => vi.fn(async (_settings: SyncSettings): Promise<SessionEnd> => "ended");
const server_unreachable = () => vi.fn(async (_settings: SyncSettings): Promise<SessionEnd> => "unreachable");
const confirm = async (): Promise<SessionEnd> => "ended";
const tokens_ended = (end: ReturnType<typeof server_confirms>) => end.mock.calls.map(([settings]) => settings.token);

beforeEach(() => localStorage.clear());
afterEach(() => set_transport(undefined));

describe("resolve_api_url", () => {
  it.each([
    ["a development build takes a stored address, trimmed", " http://127.0.0.1:4000/ ", true, "http://127.0.0.1:4000/"],
    ["a development build with only spaces stored", "   ", true, SYNC_SERVER_ORIGIN],
    ["a development build with nothing stored", undefined, true, SYNC_SERVER_ORIGIN],
    ["a released build ignores what is stored", "https://elsewhere.example", false, SYNC_SERVER_ORIGIN],
  ])("%s", (_, stored, development, expected) => {
    expect(resolve_api_url(stored, development)).toBe(expected);
  });
});

describe("load_sync_settings", () => {
  it("answers the resolved address and empty fields when nothing is stored", async () => {
    fake_store();
    expect(await load_sync_settings(confirm)).toEqual({ ...SIGNED_IN, token: "", deviceId: "", deviceName: "", timezone: "" });
  });

  it.each([
    ["not JSON", "{oops"],
    ["not an object", "[1,2]"],
    ["empty", ""],
  ])("loads a record that is %s as nothing stored", async (_, text) => {
    fake_store();
    localStorage.setItem(STORAGE_KEYS.sync, text);
    expect((await load_sync_settings(confirm)).deviceName).toBe("");
  });

  it("moves a token and device id left in the record into the store, trimmed", async () => {
    const store = fake_store();
    put_record({ apiUrl: "http://x", token: "  tok-old ", deviceId: " dev-old ", deviceName: "Desk", timezone: "UTC" });
    const loaded = await load_sync_settings(confirm);
    expect([loaded.token, loaded.deviceId]).toEqual(["tok-old", "dev-old"]);
    expect(Object.fromEntries(store.entries)).toEqual({ sync_token: "tok-old", device_id: "dev-old" });
    expect(record()).toEqual({ apiUrl: "http://x", deviceName: "Desk", timezone: "UTC" });
  });

  // Every save to a usable store drops the token from the record, so a token
  // there is a later sign-in than the store's.
  it.each([
    [
      "two sign-ins: the record's takes its device id along, the store's is revoked",
      { sync_token: "tok-stored", device_id: "dev-stored" },
      { token: "tok-later", deviceId: "dev-later" },
      { sync_token: "tok-later", device_id: "dev-later" },
      "tok-stored",
    ],
    [
      "two sign-ins, the record's not registered: the store's device id goes with its token",
      { sync_token: "tok-stored", device_id: "dev-stored" },
      { token: " tok-later " },
      { sync_token: "tok-later" },
      "tok-stored",
    ],
    [
      "the same sign-in in both: the store's device id stays, nothing is revoked",
      { sync_token: "tok-same", device_id: "dev-stored" },
      { token: " tok-same ", deviceId: "dev-old" },
      { sync_token: "tok-same", device_id: "dev-stored" },
      null,
    ],
    [
      "a device id alone in the record, beside a stored sign-in: the stored one stays",
      { sync_token: "tok-stored", device_id: "dev-stored" },
      { deviceId: "dev-old" },
      { sync_token: "tok-stored", device_id: "dev-stored" },
      null,
    ],
  ])("loading %s", async (_, entries, left, after: Record<string, string>, revoked) => {
    const store = fake_store({ entries });
    put_record({ ...left, deviceName: "Desk" });
    const revoke = vi.fn(async (_displaced: SyncSettings): Promise<SessionEnd> => "ended");
    const loaded = await load_sync_settings(revoke);
    expect(Object.fromEntries(store.entries)).toEqual(after);
    expect([loaded.token, loaded.deviceId]).toEqual([after.sync_token, after.device_id ?? ""]);
    expect(record()).toEqual({ deviceName: "Desk", timezone: "" });
    expect(revoke.mock.calls.map(([displaced]) => displaced.token)).toEqual(revoked === null ? [] : [revoked]);
  });

  // The displaced token is ended before it leaves the store, so a load that
  // fails after that asks again, and the server answers that it has ended.
  it("fails the load when two sign-ins cannot be settled, and settles them at the next", async () => {
    const store = fake_store({ entries: { sync_token: "tok-stored", device_id: "dev-stored" } });
    store.failSet.add("sync_token");
    put_record({ token: "tok-later", deviceId: "dev-later" });
    const end = server_confirms();
    await expect(load_sync_settings(end)).rejects.toMatch(/locked collection/);
    expect(record()).toEqual({ token: "tok-later", deviceId: "dev-later" });
    expect(store.entries.get("sync_token")).toBe("tok-stored");
    expect(tokens_ended(end)).toEqual(["tok-stored"]);

    store.failSet.clear();
    expect((await load_sync_settings(end)).token).toBe("tok-later");
    expect(Object.fromEntries(store.entries)).toEqual({ sync_token: "tok-later", device_id: "dev-later" });
    expect(tokens_ended(end)).toEqual(["tok-stored", "tok-stored"]);
  });

  // Answering the load without the moved value would show "signed out", and the
  // next save would drop the sign-in from the record as well.
  it.each([
    ["the token's write", "sync_token", { device_id: "dev-old" }],
    ["the device id's write", "device_id", {}],
  ])("fails the load when %s fails, leaves the record as it was, and moves both at the next load", async (_, key, left) => {
    const store = fake_store();
    store.failSet.add(key);
    const kept = { apiUrl: "http://x", token: " tok-old ", deviceId: "dev-old", deviceName: "Desk" };
    put_record(kept);
    await expect(load_sync_settings(confirm)).rejects.toMatch(/locked collection/);
    expect(record()).toEqual(kept);
    expect(Object.fromEntries(store.entries)).toEqual(left);

    store.failSet.clear();
    const loaded = await load_sync_settings(confirm);
    expect([loaded.token, loaded.deviceId]).toEqual(["tok-old", "dev-old"]);
    expect(Object.fromEntries(store.entries)).toEqual({ sync_token: "tok-old", device_id: "dev-old" });
    expect(record()).toEqual({ apiUrl: "http://x", deviceName: "Desk", timezone: "" });
  });

  // The program answers a failed read as it answers a missing entry.
  it.each([
    ["token", "sync_token"],
    ["device id", "device_id"],
  ])("fails as locked when the keyring stops answering right before the %s is read", async (_, key) => {
    const store = fake_store({ entries: { sync_token: "tok-kept", device_id: "dev-kept" } });
    put_record({ token: "tok-later", deviceName: "Desk" });
    store.beforeGet = (read) => {
      if (read === key) store.state = "locked";
    };
    await expect(load_sync_settings(confirm)).rejects.toBeInstanceOf(KeyringLockedError);
    expect(store.calls.filter((call) => /secret_(set|delete)/.test(call))).toEqual([]);
    expect(record()).toEqual({ token: "tok-later", deviceName: "Desk" });

    store.beforeGet = () => {};
    store.state = "usable";
    expect(await load_sync_settings(confirm)).toMatchObject({ token: "tok-later", deviceId: "" });
  });

  it("reads token and device id from the record, untrimmed, without a secret store", async () => {
    fake_store({ state: "absent" });
    put_record({ token: " tok ", deviceId: "dev" });
    const loaded = await load_sync_settings(confirm);
    expect([loaded.token, loaded.deviceId]).toEqual([" tok ", "dev"]);
    expect(await secret_store_missing()).toBe(true);
  });

  it("fails, rather than reading secrets from the record, when the bridge cannot be reached", async () => {
    const store = fake_store();
    store.unreachable = true;
    put_record({ token: "tok-old" });
    await expect(load_sync_settings(confirm)).rejects.toThrow("Failed to fetch");
    expect(await secret_store_missing()).toBe(false);
  });

  it.each<[string, SecretStoreState | "unknown"]>([
    ["locked", "locked"],
    ["answering what the page does not know", "unknown"],
  ])("fails with the keyring %s, reading nothing from the record and moving nothing", async (_, state) => {
    const store = fake_store({ state, entries: { sync_token: "tok-stored" } });
    put_record({ token: "tok-old", deviceName: "Desk" });
    const load = load_sync_settings(confirm);
    await expect(load).rejects.toBeInstanceOf(KeyringLockedError);
    await expect(load).rejects.toThrow("the system keyring is locked or not answering");
    expect(store.calls).toEqual(["secret_store_state"]);
    expect(record()).toEqual({ token: "tok-old", deviceName: "Desk" });
    expect(await secret_store_missing()).toBe(false);
  });

  // Only the store's "not there" is no sign-in: a load that answered signed out
  // here would stop syncing, and a save of it would drop the stored sign-in.
  it.each([
    ["the token's read", "sync_token", {}],
    ["the device id's read", "device_id", {}],
    ["the token's read, beside a sign-out mark", "sync_token", { signedOutStore: true }],
    ["the token's read, beside a later sign-in in the record", "sync_token", { token: "tok-later" }],
  ])("fails as locked when %s rejects, changing nothing, and loads the sign-in once it answers", async (_, key, left) => {
    const entries = { sync_token: "tok-kept", device_id: "dev-kept" };
    const store = fake_store({ entries });
    put_record({ ...left, deviceName: "Desk" });
    store.failGet.add(key);
    const end = server_confirms();
    const load = load_sync_settings(end);
    await expect(load).rejects.toBeInstanceOf(KeyringLockedError);
    await expect(load).rejects.toThrow("the system keyring is locked or not answering");
    expect(Object.fromEntries(store.entries)).toEqual(entries);
    expect(record()).toEqual({ ...left, deviceName: "Desk" });
    expect(end).not.toHaveBeenCalled();

    store.failGet.clear();
    const loaded = await load_sync_settings(end);
    expect(loaded.token).toBe("token" in left ? "tok-later" : "signedOutStore" in left ? "" : "tok-kept");
  });
});

describe("save_sync_settings", () => {
  it("puts token and device id in the secret store and the rest in the record", async () => {
    const store = fake_store();
    await save_sync_settings(SIGNED_IN);
    expect(Object.fromEntries(store.entries)).toEqual({ sync_token: "tok-new", device_id: "dev-new" });
    expect(record()).toEqual({ apiUrl: SYNC_SERVER_ORIGIN, deviceName: "Desk", timezone: "Europe/Berlin" });
  });

  it("deletes the entries of empty values (signing out)", async () => {
    const store = fake_store({ entries: { sync_token: "tok", device_id: "dev" } });
    await save_sync_settings({ ...SIGNED_IN, token: "", deviceId: "" });
    expect(store.entries.size).toBe(0);
  });

  it("keeps the whole record in local storage only where there is no secret store", async () => {
    fake_store({ state: "absent" });
    await save_sync_settings(SIGNED_IN);
    expect(record()).toEqual(SIGNED_IN);
  });

  it("fails, and keeps what was stored, when a write to a working secret store fails", async () => {
    const store = fake_store({ entries: { sync_token: "tok-old", device_id: "dev-old" } });
    put_record({ apiUrl: SYNC_SERVER_ORIGIN, deviceName: "Old", timezone: "UTC" });
    store.failSet.add("device_id");
    await expect(save_sync_settings(SIGNED_IN)).rejects.toThrow(
      "Could not save the sync settings on this computer: Cannot create an item in a locked collection",
    );
    expect(Object.fromEntries(store.entries)).toEqual({ sync_token: "tok-old", device_id: "dev-old" });
    expect(record()).toEqual({ apiUrl: SYNC_SERVER_ORIGIN, deviceName: "Old", timezone: "UTC" });
    expect(localStorage.getItem(STORAGE_KEYS.sync)).not.toContain("tok-new");
  });

  // Sign-in, registration, a sync run's save and "Save settings" all save the
  // whole settings: with the keyring locked none of them writes anything.
  it.each([
    ["a session", SIGNED_IN],
    ["signed-out settings (they would delete the stored sign-in)", { ...SIGNED_IN, token: "", deviceId: "" }],
    ["a device name alone", { ...SIGNED_IN, token: "tok-old", deviceId: "dev-old", deviceName: "Renamed" }],
  ])("with the keyring locked, saving %s fails and writes nothing anywhere", async (_, settings) => {
    const store = fake_store({ state: "locked", entries: { sync_token: "tok-old", device_id: "dev-old" } });
    put_record({ apiUrl: SYNC_SERVER_ORIGIN, deviceName: "Old", timezone: "UTC" });
    const save = save_sync_settings(settings);
    await expect(save).rejects.toBeInstanceOf(KeyringLockedError);
    await expect(save).rejects.toThrow(KEYRING_LOCKED_SAVE_TEXT);
    expect(store.calls).toEqual(["secret_store_state"]);
    expect(record()).toEqual({ apiUrl: SYNC_SERVER_ORIGIN, deviceName: "Old", timezone: "UTC" });
  });

  it("overwrites a token it cannot delete, so signing out holds at the next load", async () => {
    const store = fake_store({ entries: { sync_token: "tok-old" } });
    store.failDelete.add("sync_token");
    await save_sync_settings({ ...SIGNED_IN, token: "", deviceId: "" });
    expect(store.entries.get("sync_token")).toBe("");
    expect((await load_sync_settings(confirm)).token).toBe("");
  });

  it("says sign-out failed when the token can be neither deleted nor overwritten", async () => {
    const store = fake_store({ entries: { sync_token: "tok-old" } });
    store.failDelete.add("sync_token");
    store.failSet.add("sync_token");
    await expect(save_sync_settings({ ...SIGNED_IN, token: "", deviceId: "" })).rejects.toThrow(/^Sign-out failed: /);
    expect(localStorage.getItem(STORAGE_KEYS.sync)).toBeNull();
  });

  // The keyring locked since the load answers "not available", yet still holds the token.
  it.each([
    ["deletes the entries of a store that cannot be asked", [], null, { device_id: undefined, sync_token: undefined }],
    ["says sign-out failed when they cannot be deleted", ["sync_token"], /^Sign-out failed: .*locked collection.*Unlock the keyring/, null],
  ])("signing out, %s", async (_, failing, error, left) => {
    const store = fake_store({ state: "locked", entries: { sync_token: "tok-old", device_id: "dev-old" } });
    for (const key of failing) store.failDelete.add(key);
    const save = save_sync_settings({ ...SIGNED_IN, token: "", deviceId: "" }, { forget: true });
    if (error) {
      await expect(save).rejects.toThrow(error);
      expect(store.entries.get("sync_token")).toBe("tok-old");
    } else {
      await save;
      expect({ device_id: store.entries.get("device_id"), sync_token: store.entries.get("sync_token") }).toEqual(left);
      expect(record()).toMatchObject({ token: "", deviceId: "" });
    }
  });

  it("signs out where there is no store at all, when the record held the token", async () => {
    const store = fake_store({ state: "absent" });
    store.failDelete.add("sync_token");
    store.failDelete.add("device_id");
    put_record({ ...SIGNED_IN, token: "tok-here", deviceId: "dev-here" });
    await save_sync_settings({ ...SIGNED_IN, token: "", deviceId: "" }, { forget: true });
    expect(record()).toMatchObject({ token: "", deviceId: "" });
  });

  it("signs out where there is no store at all of a sign-in that never registered this device", async () => {
    fake_store({ state: "absent" });
    put_record({ ...SIGNED_IN, token: "tok-here", deviceId: "" });
    await save_sync_settings({ ...SIGNED_IN, token: "", deviceId: "" }, { forget: true });
    expect(record()).toMatchObject({ token: "", deviceId: "" });
  });

  it("runs saves one after another, and a save whose caller's session ended writes nothing", async () => {
    const store = fake_store();
    let ended = false;
    const run = save_sync_settings(SIGNED_IN, {
      before_write: () => {
        if (ended) throw new Error("session ended");
      },
    });
    ended = true;
    const signOut = save_sync_settings({ ...SIGNED_IN, token: "", deviceId: "" }, { forget: true });
    await expect(run).rejects.toThrow("session ended");
    await signOut;
    expect(store.entries.size).toBe(0);
    expect(localStorage.getItem(STORAGE_KEYS.sync)).not.toContain("tok-new");
  });

  // Only a program that answered "no store" may lead to the record holding secrets.
  it.each([
    ["saving a session", SIGNED_IN, {}, /^Could not save the sync settings on this computer: Failed to fetch/],
    ["signing out, when the entries cannot be deleted", { ...SIGNED_IN, token: "", deviceId: "" }, { forget: true }, /^Sign-out failed: /],
  ])("with the bridge unreachable, %s fails and writes no secret", async (_, settings, options, error) => {
    const store = fake_store({ entries: { sync_token: "tok-old" } });
    store.unreachable = true;
    store.failDelete.add("sync_token");
    put_record({ deviceName: "Old" });
    await expect(save_sync_settings(settings, options)).rejects.toThrow(error);
    expect(record()).toEqual({ deviceName: "Old" });
    expect(store.entries.get("sync_token")).toBe("tok-old");
  });

  it("with the bridge unreachable, a sign-out that removed the entries keeps no secret anywhere", async () => {
    const store = fake_store({ entries: { sync_token: "tok-old", device_id: "dev-old" } });
    store.unreachable = true;
    await save_sync_settings({ ...SIGNED_IN, token: "", deviceId: "" }, { forget: true });
    expect(store.entries.size).toBe(0);
    expect(record()).toMatchObject({ token: "", deviceId: "" });
  });

  it("fails with local storage's refusal and puts the secrets back", async () => {
    const store = fake_store({ entries: { sync_token: "tok-old" } });
    const setItem = Storage.prototype.setItem;
    Storage.prototype.setItem = () => {
      throw new DOMException("quota", "QuotaExceededError");
    };
    try {
      await expect(save_sync_settings(SIGNED_IN)).rejects.toThrow("quota");
    } finally {
      Storage.prototype.setItem = setItem;
    }
    expect(Object.fromEntries(store.entries)).toEqual({ sync_token: "tok-old" });
  });
});

// The keyring holds account A's sign-in; a session without a secret service
// signs in as B (kept in the record) and signs out, and the keyring comes back.
describe("a sign-out while there is no secret service", () => {
  const SIGNED_OUT = { ...SIGNED_IN, token: "", deviceId: "", deviceName: "" };
  type Store = ReturnType<typeof fake_store>;

  async function signed_out_without_store() {
    const store = fake_store({ state: "absent", entries: { sync_token: "tok-A", device_id: "dev-A" } });
    await save_sync_settings({ ...SIGNED_IN, token: "tok-B", deviceId: "dev-B" });
    await save_sync_settings(SIGNED_OUT, { forget: true });
    expect(await load_sync_settings(confirm)).toMatchObject({ token: "", deviceId: "" });
    return store;
  }

  it.each<[string, (store: Store) => Promise<void>, { token: string; deviceId: string }, string[]]>([
    ["the keyring's sign-in is revoked and deleted at the first load that can", async () => {}, { token: "", deviceId: "" }, ["tok-A"]],
    [
      "a delete that fails once fails that load, and the next one finishes it",
      async (store) => {
        store.failDelete.add("sync_token");
        await expect(load_sync_settings(confirm)).rejects.toMatch(/locked collection/);
        store.failDelete.clear();
      },
      { token: "", deviceId: "" },
      ["tok-A"],
    ],
    [
      "a save while the store is still missing keeps the sign-out",
      async (store) => {
        store.state = "absent";
        await save_sync_settings({ ...SIGNED_OUT, deviceName: "Renamed" });
      },
      { token: "", deviceId: "" },
      ["tok-A"],
    ],
    [
      "a later sign-in without the store takes the keyring's place",
      async (store) => {
        store.state = "absent";
        await save_sync_settings({ ...SIGNED_IN, token: "tok-C", deviceId: "dev-C" });
      },
      { token: "tok-C", deviceId: "dev-C" },
      ["tok-A"],
    ],
    [
      "a save once the store is back, which cannot end the sign-in it held, leaves it to the load",
      async () => {
        await save_sync_settings(SIGNED_OUT);
      },
      { token: "", deviceId: "" },
      ["tok-A"],
    ],
  ])("%s", async (_, meanwhile, loaded, revoked) => {
    const store = await signed_out_without_store();
    store.state = "usable";
    await meanwhile(store);
    store.state = "usable";
    const revoke = vi.fn(async (_displaced: SyncSettings): Promise<SessionEnd> => "ended");
    expect(await load_sync_settings(revoke)).toMatchObject(loaded);
    const left = loaded.token === "" ? {} : { sync_token: loaded.token, device_id: loaded.deviceId };
    expect(Object.fromEntries(store.entries)).toEqual(left);
    expect(revoke.mock.calls.map(([displaced]) => displaced.token)).toEqual(revoked);
    expect(record()).not.toHaveProperty("signedOutStore");
    // Settled once: a later load finds the same and ends nothing more.
    expect(await load_sync_settings(revoke)).toMatchObject(loaded);
    expect(revoke).toHaveBeenCalledTimes(revoked.length);
  });
});

// The keyring holds sign-in A, which no longer counts: signed out while the
// keyring could not be reached (the mark), or displaced by a later sign-in B
// that the record holds. A's session may still be open on the server, so A
// leaves the keyring only once the server has said it ended.
describe("an earlier sign-in that waits in the keyring to be ended on the server", () => {
  const KEYRING = { sync_token: "tok-A", device_id: "dev-A" };
  const MARKED = { apiUrl: SYNC_SERVER_ORIGIN, deviceName: "Desk", timezone: "UTC", signedOutStore: true };
  const LATER = { apiUrl: SYNC_SERVER_ORIGIN, deviceName: "Desk", timezone: "UTC", token: "tok-B", deviceId: "dev-B" };
  const SIGNED_OUT = { ...SIGNED_IN, token: "", deviceId: "", deviceName: "" };
  const failing = {
    "cannot be reached": server_unreachable,
    "fails the request": () =>
      vi.fn(async (_settings: SyncSettings): Promise<SessionEnd> => {
        throw new TypeError("Failed to fetch");
      }),
  };

  it.each([
    ["signed out", "cannot be reached", MARKED, { token: "", deviceId: "" }, {}],
    ["signed out", "fails the request", MARKED, { token: "", deviceId: "" }, {}],
    ["displaced", "cannot be reached", LATER, { token: "tok-B", deviceId: "dev-B" }, { sync_token: "tok-B", device_id: "dev-B" }],
    ["displaced", "fails the request", LATER, { token: "tok-B", deviceId: "dev-B" }, { sync_token: "tok-B", device_id: "dev-B" }],
  ] as const)("%s: while the server %s, loads keep it and never answer it; the first load it answers ends it", async (_, how, left, loaded, settled) => {
    const store = fake_store({ entries: KEYRING });
    put_record(left);
    const down = failing[how]();
    for (const times of [1, 2]) {
      expect(await load_sync_settings(down)).toMatchObject(loaded);
      expect(Object.fromEntries(store.entries)).toEqual(KEYRING);
      expect(record()).toEqual(left);
      expect(tokens_ended(down)).toEqual(Array(times).fill("tok-A"));
    }

    const up = server_confirms();
    for (let times = 0; times < 2; times++) {
      expect(await load_sync_settings(up)).toMatchObject(loaded);
      expect(Object.fromEntries(store.entries)).toEqual(settled);
      expect(record()).toEqual({ apiUrl: SYNC_SERVER_ORIGIN, deviceName: "Desk", timezone: "UTC" });
      expect(tokens_ended(up)).toEqual(["tok-A"]);
    }
  });

  // The rule of a save while A waits: it first asks the server to end A (when
  // its caller hands in how). While A is not ended, a save that would put a
  // sign-in into the keyring fails and says what the server did; the record's
  // later sign-in B stays in the record and its saves go on (a sync run, a
  // renewed token, a registration); a save without a sign-in keeps A marked.
  const SIGN_IN_C = { ...SIGNED_IN, token: "tok-C", deviceId: "dev-C" };
  const SIGN_IN_B = { ...SIGNED_IN, token: "tok-B", deviceId: "dev-B" };
  const IN_KEYRING = (settings: SyncSettings) => ({ sync_token: settings.token, device_id: settings.deviceId });
  const IN_RECORD = (settings: SyncSettings, mark = {}) => ({ ...settings, ...mark });
  const ENDS: Record<SessionEnd, string> = {
    ended: "",
    unreachable: WAITING_UNREACHABLE_SAVE_TEXT,
    "not-ended": WAITING_NOT_ENDED_SAVE_TEXT,
  };
  const WITHOUT_SIGN_IN = (settings: SyncSettings) => ({ apiUrl: settings.apiUrl, deviceName: settings.deviceName, timezone: settings.timezone });
  const MARK = { signedOutStore: true };
  type Server = SessionEnd | "no way to end it";
  // left in the record, the save, the server, then the record and the keyring after it (null: the save fails, nothing changes)
  it.each<[string, object, SyncSettings, Server, [object, Record<string, string>] | null]>([
    ["settings without a sign-in, with no way to end it, keep it marked", MARKED, { ...SIGNED_OUT, deviceName: "Renamed" }, "no way to end it", [{ ...WITHOUT_SIGN_IN({ ...SIGNED_OUT, deviceName: "Renamed" }), ...MARK }, KEYRING]],
    ["settings without a sign-in, while the server is unreachable, keep it marked", MARKED, SIGNED_OUT, "unreachable", [{ ...WITHOUT_SIGN_IN(SIGNED_OUT), ...MARK }, KEYRING]],
    ["a new sign-in fails while the server is unreachable", MARKED, SIGN_IN_C, "unreachable", null],
    ["a new sign-in fails while the server answers without ending it", MARKED, SIGN_IN_C, "not-ended", null],
    ["a new sign-in fails with no way to end it", MARKED, SIGN_IN_C, "no way to end it", null],
    ["a device id typed in fails while the server is unreachable", MARKED, { ...SIGNED_OUT, deviceId: "dev-typed" }, "unreachable", null],
    ["a new sign-in takes its place once the server ended it", MARKED, SIGN_IN_C, "ended", [WITHOUT_SIGN_IN(SIGN_IN_C), IN_KEYRING(SIGN_IN_C)]],
    ["settings without a sign-in clear it once the server ended it", MARKED, SIGNED_OUT, "ended", [WITHOUT_SIGN_IN(SIGNED_OUT), {}]],
    // The record's later sign-in B, loaded while A could not be ended.
    ["B by a sync run moves B in once the server ended A", LATER, SIGN_IN_B, "ended", [WITHOUT_SIGN_IN(SIGN_IN_B), IN_KEYRING(SIGN_IN_B)]],
    ["B by a sync run stays in the record while the server is unreachable", LATER, SIGN_IN_B, "unreachable", [IN_RECORD(SIGN_IN_B), KEYRING]],
    ["B by a sync run stays in the record while the server answers without ending A", LATER, SIGN_IN_B, "not-ended", [IN_RECORD(SIGN_IN_B), KEYRING]],
    ["B renewed or registered again stays in the record", LATER, { ...SIGN_IN_B, token: "tok-B2", deviceId: "dev-B2" }, "not-ended", [IN_RECORD({ ...SIGN_IN_B, token: "tok-B2", deviceId: "dev-B2" }), KEYRING]],
    ["B kept beside the mark keeps the mark", { ...LATER, ...MARK }, SIGN_IN_B, "not-ended", [IN_RECORD(SIGN_IN_B, MARK), KEYRING]],
    ["B signed out, while the server is unreachable, leaves A marked", LATER, SIGNED_OUT, "unreachable", [{ ...WITHOUT_SIGN_IN(SIGNED_OUT), ...MARK }, KEYRING]],
  ])("saving %s", async (_, left, settings, server, after) => {
    const store = fake_store({ entries: KEYRING });
    put_record(left);
    const end = vi.fn(async (_settings: SyncSettings): Promise<SessionEnd> => (server === "no way to end it" ? "ended" : server));
    const save = save_sync_settings(settings, server === "no way to end it" ? {} : { end_session: end });
    if (after === null) {
      await expect(save).rejects.toThrow(server === "no way to end it" ? WAITING_SAVE_TEXT : ENDS[server]);
      expect(record()).toEqual(left);
      expect(Object.fromEntries(store.entries)).toEqual(KEYRING);
    } else {
      await save;
      expect(record()).toEqual(after[0]);
      expect(Object.fromEntries(store.entries)).toEqual(after[1]);
    }
    expect(tokens_ended(end)).toEqual(server === "no way to end it" ? [] : ["tok-A"]);
  });
});

describe("read_device_profile", () => {
  it.each([
    ["its own zone", { name: "desk", os: "Linux", timezone: "Asia/Kolkata" }, ["desk", "Linux", "Asia/Kolkata"]],
    ["no zone", { name: "desk", os: "Linux", timezone: null }, ["desk", "Linux", page_time_zone()]],
    ["an empty zone", { name: "desk", os: "Linux", timezone: "" }, ["desk", "Linux", page_time_zone()]],
    ["a failing command", null, ["Kelvara Time desktop", "Unknown", page_time_zone()]],
  ])("with %s", async (_, info, [name, os, timezone]) => {
    fake_store().deviceInfo = info;
    expect(await read_device_profile()).toEqual({ name, os, timezone });
  });

  it("falls back to UTC when the page's zone cannot be had", () => {
    const original = Intl.DateTimeFormat;
    Intl.DateTimeFormat = (() => ({ resolvedOptions: () => ({ timeZone: "" }) })) as unknown as typeof Intl.DateTimeFormat;
    try {
      expect(page_time_zone()).toBe("UTC");
    } finally {
      Intl.DateTimeFormat = original;
    }
  });
});
