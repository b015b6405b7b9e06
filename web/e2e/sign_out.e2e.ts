// Signing out in Chromium against the real program and the test sync server:
// a sync under way, and a keyring that cannot be asked at that moment.
import type { Page } from "@playwright/test";
import type { Host } from "../testing/host";
import { keyring_holds, lock_keyring } from "../testing/keyring";
import { insert_blocks } from "../testing/sync_helpers";
import { expect, open_past_first_run, section_tab, test } from "./fixtures";

const EMAIL = "ann@example.org";
const PASSWORD = "correct horse";

interface RequestSeen {
  method: string;
  path: string;
  headers: Record<string, string | undefined>;
}

async function requests(host: Host): Promise<RequestSeen[]> {
  return (await host.control<{ requests: RequestSeen[] }>("/requests")).requests;
}

/** Signs in from the Settings screen; answers the session token the keyring now holds. */
async function sign_in(page: Page, host: Host): Promise<string> {
  await host.control("/seed", { users: [{ email: EMAIL, password: PASSWORD, name: "Ann Lee" }] });
  await open_past_first_run(page, host);
  await section_tab(page, "Settings").click();
  await page.getByLabel("Email").fill(EMAIL);
  await page.getByLabel("Password").fill(PASSWORD);
  await page.getByRole("button", { name: "Sign in", exact: true }).click();
  await expect(page.getByText(/^Signed in\. This device is registered as /)).toBeVisible();
  const token = await host.invoke<string | null>("secret_get", { key: "sync_token" });
  expect(token).toMatch(/\S/);
  return token!;
}

test("a sign-out during a sync waits for it, and afterwards no request carries the old token and nothing stores it", async ({ page, host, shot }) => {
  const token = await sign_in(page, host);
  const { date } = await host.invoke<{ date: string }>("get_today_summary", { limit: 1 });
  await insert_blocks(host, [
    { id: "00000000-0000-4000-8000-000000000001", appName: "Editor", windowTitle: "Notes", startTime: `${date}T00:01:00+00:00`, endTime: `${date}T00:02:00+00:00`, durationSeconds: 60 },
  ]);
  // The upload answers late, so the sign-out comes while it is under way.
  await host.control("/faults", { path: "/api/v1/activity/sync", delayMs: 2500 });
  await page.getByRole("button", { name: "Sync now" }).click();
  await expect(page.getByRole("button", { name: "Syncing…" })).toBeVisible();
  await page.getByRole("button", { name: "Sign out" }).click();
  await expect(page.getByText("Signed out. This device's access has been revoked on the server.")).toBeVisible({ timeout: 15_000 });
  await shot("signed-out-after-sync");

  // Time for anything left over (the run's closing steps, the automatic sync) to show itself.
  await page.waitForTimeout(4000);
  const seen = await requests(host);
  const logout = seen.findIndex((r) => r.path === "/api/v1/auth/logout");
  expect(logout).toBeGreaterThan(-1);
  const later = seen.slice(logout + 1).filter((r) => r.headers.authorization === `Bearer ${token}`);
  expect(later.map((r) => `${r.method} ${r.path}`)).toEqual([]);
  expect(await host.invoke("secret_get", { key: "sync_token" })).toBeNull();
  expect(await host.invoke("secret_get", { key: "device_id" })).toBeNull();
  await expect(page.getByRole("button", { name: "Sign in", exact: true })).toBeEnabled();
});

test("a sync asked for while the logout request is under way sends nothing with the old token", async ({ page, host }) => {
  const token = await sign_in(page, host);
  await host.control("/faults", { path: "/api/v1/auth/logout", delayMs: 2500 });
  await page.getByRole("button", { name: "Sign out" }).click();
  await expect.poll(async () => (await requests(host)).some((r) => r.path === "/api/v1/auth/logout")).toBe(true);
  // The button a user would press in that moment (the tray and the automatic
  // sync go through the same run): off, or if it can be pressed, harmless.
  const syncNow = page.getByRole("button", { name: /^(Sync now|Syncing…)$/ });
  if (await syncNow.isEnabled()) await syncNow.click();
  await expect(page.getByText("Signed out. This device's access has been revoked on the server.")).toBeVisible({ timeout: 15_000 });
  await page.waitForTimeout(3000);
  const seen = await requests(host);
  const logout = seen.findIndex((r) => r.path === "/api/v1/auth/logout");
  const later = seen.slice(logout + 1).filter((r) => r.headers.authorization === `Bearer ${token}`);
  expect(later.map((r) => `${r.method} ${r.path}`)).toEqual([]);
  expect(await host.invoke("secret_get", { key: "sync_token" })).toBeNull();
  expect(await host.invoke("secret_get", { key: "device_id" })).toBeNull();
});

test("a sign-out while the keyring is locked never says signed out with the token left in it", async ({ page, host, shot }) => {
  await sign_in(page, host);
  await lock_keyring(host);
  expect(await host.invoke("secrets_available")).toBe(false);
  await page.getByRole("button", { name: "Sign out" }).click();
  const failed = page.getByText(/^Sign-out failed: /);
  const signedOut = page.getByText(/^Signed out/);
  await expect(failed.or(signedOut)).toBeVisible({ timeout: 15_000 });
  await shot("sign-out-keyring-locked");
  if (await failed.isVisible()) {
    // Said so, and the session shows again, so "Sign out" can be tried once the keyring opens.
    expect(await keyring_holds(host, "sync_token")).toBe(true);
    await expect(signedOut).toHaveCount(0);
    await expect(page.getByRole("button", { name: "Sign out" })).toBeEnabled();
  } else {
    expect(await keyring_holds(host, "sync_token")).toBe(false);
  }
});
