// The program with each kind of secret service the host can give it: the
// session's keyring unlocked, locked, or no secret service on the bus at all.
// The page's sign-in token goes through these commands.
import { afterEach, describe, expect, it } from "vitest";
import { startHost, type Host, type KeyringMode } from "./host.ts";

let host: Host | null = null;
afterEach(async () => {
  await host?.stop();
  host = null;
});

// A locked keyring is there but not usable: neither available nor absent.
describe.each<[KeyringMode, boolean, string, "kept" | "refused"]>([
  ["unlocked", true, "usable", "kept"],
  ["locked", false, "locked", "refused"],
  ["absent", false, "absent", "refused"],
])("with the keyring %s", (keyring, available, state, token) => {
  it(`starts, reports the store ${state} and a token is ${token}`, async () => {
    host = await startHost({ keyring });
    expect(await host.invoke("get_tracking_status")).toBe(true);
    expect(await host.invoke("secrets_available")).toBe(available);
    expect(await host.invoke("secret_store_state")).toBe(state);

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
