// A locked keyring in Chromium against the real program and its real
// gnome-keyring, locked and unlocked over D-Bus as a desktop does: the page
// waits for it to open, never puts the sign-in into local storage meanwhile,
// wipes nothing, and takes the stored sign-in back by itself.
import type { Page } from "@playwright/test";
import type { Host } from "../testing/host";
import { keyring_holds, lock_keyring, unlock_keyring } from "../testing/keyring";
import { requests_seen, seed_user, server_device } from "../testing/sync_helpers";
import { expect, open_past_first_run, section_tab, test } from "./fixtures";

const EMAIL = "ann@example.org";
const PASSWORD = "correct horse";
const LOAD_LOCKED = /^Could not read this computer's sync settings: the system keyring is locked or not answering\. Unlock it/;
const SAVE_LOCKED = /^Could not save the sync settings on this computer: the system keyring is locked or not answering\./;

/**
 * Records every value the page writes to the sync record, from the first
 * script on, so a secret that was there for a moment is seen too.
 */
async function watch_sync_record(page: Page): Promise<void> {
  await page.addInitScript(() => {
    const writes: string[] = [];
    (window as unknown as { syncRecordWrites: string[] }).syncRecordWrites = writes;
    const setItem = Storage.prototype.setItem;
    Storage.prototype.setItem = function (key: string, value: string) {
      if (key === "kelvaratime.sync") writes.push(String(value));
      return setItem.call(this, key, value);
    };
  });
}

/** What the sync record held at any moment since the page opened, and holds now. */
async function sync_record_texts(page: Page): Promise<string[]> {
  return page.evaluate(() => [
    ...(window as unknown as { syncRecordWrites: string[] }).syncRecordWrites,
    localStorage.getItem("kelvaratime.sync") ?? "",
  ]);
}

async function expect_no_secret_in_local_storage(page: Page, ...secrets: string[]): Promise<void> {
  const texts = await sync_record_texts(page);
  for (const secret of secrets) {
    expect(texts.filter((text) => text.includes(secret)), "sync record texts holding a secret").toEqual([]);
  }
  for (const text of texts) expect(text).not.toMatch(/"(token|deviceId)":"[^"]/);
}

/** An account on the server with this device registered, stored in the keyring as a sign-in leaves it. */
async function stored_sign_in(host: Host): Promise<{ token: string; deviceId: string }> {
  const { token } = await seed_user(host, { email: EMAIL, password: PASSWORD, name: "Ann Lee" });
  const deviceId = await server_device(host, token);
  await host.invoke("secret_set", { key: "sync_token", value: token });
  await host.invoke("secret_set", { key: "device_id", value: deviceId });
  return { token, deviceId };
}

async function open_settings(page: Page, host: Host): Promise<void> {
  await watch_sync_record(page);
  await open_past_first_run(page, host);
  await section_tab(page, "Settings").click();
}

test("a page opened while the keyring is locked waits for it, then takes the stored sign-in back without a reload", async ({ page, host, shot }) => {
  const { token, deviceId } = await stored_sign_in(host);
  await lock_keyring(host);
  await open_settings(page, host);

  await expect(page.getByText(LOAD_LOCKED)).toBeVisible();
  await expect(page.getByRole("button", { name: "Sign in", exact: true })).toBeDisabled();
  await expect(page.getByRole("button", { name: "Save settings" })).toBeDisabled();
  await shot("keyring-locked-at-load");
  // Several of the load's retries go by while it stays locked.
  await page.waitForTimeout(6000);
  await expect(page.getByText(LOAD_LOCKED)).toBeVisible();
  await expect_no_secret_in_local_storage(page, token, deviceId);

  await page.evaluate(() => ((window as unknown as { sameDocument: boolean }).sameDocument = true));
  await unlock_keyring(host);
  await expect(page.getByRole("button", { name: "Sign out" })).toBeVisible({ timeout: 15_000 });
  await expect(page.locator("code.device-id")).toHaveText(deviceId);
  await expect(page.locator(".account__name")).toHaveText("Ann Lee");
  await expect(page.getByText(LOAD_LOCKED)).toHaveCount(0);
  expect(await page.evaluate(() => (window as unknown as { sameDocument?: boolean }).sameDocument)).toBe(true);
  await shot("keyring-opened-signed-in");

  // A save now keeps the sign-in it found.
  await page.getByRole("button", { name: "Save settings" }).click();
  await expect(page.getByText("Settings saved.")).toBeVisible();
  expect(await host.invoke("secret_get", { key: "sync_token" })).toBe(token);
  expect(await host.invoke("secret_get", { key: "device_id" })).toBe(deviceId);
  await expect_no_secret_in_local_storage(page, token, deviceId);
});

test("a sign-in while the keyring is locked stores the session nowhere, ends it on the server, and works once it opens", async ({ page, host, shot }) => {
  await seed_user(host, { email: EMAIL, password: PASSWORD, name: "Ann Lee" });
  await open_settings(page, host);
  await expect(page.getByRole("button", { name: "Sign in", exact: true })).toBeEnabled();
  await lock_keyring(host);

  await page.getByLabel("Email").fill(EMAIL);
  await page.getByLabel("Password").fill(PASSWORD);
  await page.getByRole("button", { name: "Sign in", exact: true }).click();
  await expect(page.getByText(SAVE_LOCKED)).toBeVisible();
  await shot("sign-in-keyring-locked");
  await expect(page.getByText(/^Signed in/)).toHaveCount(0);
  await expect(page.getByRole("button", { name: "Sign out" })).toHaveCount(0);
  expect(await keyring_holds(host, "sync_token")).toBe(false);
  // The session the server opened is ended there: its token no longer works.
  await expect.poll(async () => (await requests_seen(host, "/api/v1/auth/logout")).length).toBe(1);
  const [logout] = await requests_seen(host, "/api/v1/auth/logout");
  const issued = /^Bearer (\S+)$/.exec(logout!.headers.authorization ?? "")?.[1] ?? "";
  expect(issued).not.toBe("");
  const me = await fetch(`${host.serverUrl}/api/v1/me`, { headers: { Authorization: `Bearer ${issued}` } });
  expect(me.status).toBe(401);
  await expect_no_secret_in_local_storage(page, issued);

  await unlock_keyring(host);
  await page.getByLabel("Password").fill(PASSWORD);
  await page.getByRole("button", { name: "Sign in", exact: true }).click();
  await expect(page.getByText(/^Signed in\. This device is registered as /)).toBeVisible();
  const token = await host.invoke<string>("secret_get", { key: "sync_token" });
  expect(token).toMatch(/\S/);
  await expect_no_secret_in_local_storage(page, token);
});

test("with the keyring locked after the page loaded, sync runs save nothing elsewhere and say why", async ({ page, host, shot }) => {
  const { token, deviceId } = await stored_sign_in(host);
  await open_settings(page, host);
  await expect(page.getByRole("button", { name: "Sign out" })).toBeVisible();
  await lock_keyring(host);

  // The automatic sync's first check, 10 s after the page opened, finds it
  // signed in and registered: a quiet run, which must still say it saved nothing.
  await expect(page.getByText(SAVE_LOCKED)).toBeVisible({ timeout: 30_000 });
  await page.getByRole("button", { name: "Sync now" }).click();
  await expect(page.getByRole("button", { name: "Sync now" })).toBeEnabled();
  await expect(page.getByText(SAVE_LOCKED)).toBeVisible();
  await shot("sync-keyring-locked");
  expect(await requests_seen(host, "/api/v1/activity/sync")).toEqual([]);
  await expect_no_secret_in_local_storage(page, token, deviceId);

  await unlock_keyring(host);
  await page.getByRole("button", { name: "Sync now" }).click();
  await expect(page.getByText(/^(Nothing to sync\.|Synced \d+ blocks?\.)/)).toBeVisible();
  await expect(page.getByText(SAVE_LOCKED)).toHaveCount(0);
  expect(await host.invoke("secret_get", { key: "sync_token" })).toBe(token);
  await expect_no_secret_in_local_storage(page, token, deviceId);
});
