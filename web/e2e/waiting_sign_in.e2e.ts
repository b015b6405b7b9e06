// A later sign-in kept in the page's record (made while the session had no
// Secret Service), beside the earlier one the keyring still holds, in
// Chromium against the real program, its gnome-keyring and the test sync
// server: the later one syncs while the server will not end the earlier one,
// and takes its place in the keyring once it does.
import type { Host } from "../testing/host";
import { insert_blocks, requests_seen, seed_user, server_device } from "../testing/sync_helpers";
import { expect, open_past_first_run, section_tab, test } from "./fixtures";

const RECORD = "kelvaratime.sync";

const block_id = (minute: number) => `00000000-0000-4000-8000-0000000000${String(minute).padStart(2, "0")}`;

/** Whether the later sign-in has uploaded this block. */
async function uploaded(host: Host, token: string, minute: number): Promise<boolean> {
  const uploads = await requests_seen(host, "/api/v1/activity/sync");
  return uploads.some((seen) => seen.headers.authorization === `Bearer ${token}` && seen.body.includes(block_id(minute)));
}

async function block(host: Host, minute: number): Promise<void> {
  const { date } = await host.invoke<{ date: string }>("get_today_summary", { limit: 1 });
  const at = (m: number) => `${date}T00:${String(m).padStart(2, "0")}:00+00:00`;
  await insert_blocks(host, [
    {
      id: block_id(minute),
      appName: "Editor",
      windowTitle: "Notes",
      startTime: at(minute),
      endTime: at(minute + 1),
      durationSeconds: 60,
    },
  ]);
}

test("a later sign-in in the record syncs while the earlier one's sign-out is answered 500, and moves into the keyring once it is ended", async ({ page, host, shot }) => {
  const { token: earlier } = await seed_user(host, { email: "ann@example.org", name: "Ann Lee" });
  await host.invoke("secret_set", { key: "sync_token", value: earlier });
  await host.invoke("secret_set", { key: "device_id", value: await server_device(host, earlier) });
  const { token: later } = await host.control<{ token: string }>("/token", { email: "ann@example.org" });
  const laterDevice = await server_device(host, later);
  const kept = { token: later, deviceId: laterDevice, deviceName: "Desk", timezone: "UTC" };
  await page.addInitScript(
    ([key, value]) => {
      if (localStorage.getItem(key!) === null) localStorage.setItem(key!, value!);
    },
    [RECORD, JSON.stringify(kept)],
  );
  await host.control("/faults", { path: "/api/v1/auth/logout", status: 500, body: { message: "Internal error." }, times: 1000 });
  await block(host, 1);

  await open_past_first_run(page, host);
  await section_tab(page, "Settings").click();
  await expect(page.getByRole("button", { name: "Sign out" })).toBeVisible();
  await expect(page.locator("code.device-id")).toHaveText(laterDevice);
  // The automatic sync may have taken the block already.
  await page.getByRole("button", { name: "Sync now" }).click();
  await expect(page.getByText(/^(Synced 1 block|Nothing to sync)\.$/)).toBeVisible();
  await shot("later-sign-in-syncs-while-earlier-waits");
  await expect(page.getByText(/^Could not save the sync settings/)).toHaveCount(0);
  expect(await uploaded(host, later, 1)).toBe(true);
  const logouts = await requests_seen(host, "/api/v1/auth/logout");
  expect(logouts.length).toBeGreaterThan(0);
  expect(new Set(logouts.map((seen) => seen.headers.authorization))).toEqual(new Set([`Bearer ${earlier}`]));
  // Each where it was: the earlier in the keyring, the later in the record.
  expect(await host.invoke("secret_get", { key: "sync_token" })).toBe(earlier);
  expect(JSON.parse((await page.evaluate((key) => localStorage.getItem(key), RECORD))!)).toMatchObject({ token: later, deviceId: laterDevice });

  // The server ends it at last: the next run's save moves the later one into the keyring.
  await host.control("/faults", undefined, "DELETE");
  await block(host, 3);
  await page.getByRole("button", { name: "Sync now" }).click();
  await expect.poll(() => uploaded(host, later, 3)).toBe(true);
  await expect.poll(() => host.invoke("secret_get", { key: "sync_token" })).toBe(later);
  expect(await host.invoke("secret_get", { key: "device_id" })).toBe(laterDevice);
  const record = (await page.evaluate((key) => localStorage.getItem(key), RECORD)) ?? "";
  expect(record).not.toMatch(/token|deviceId|signedOutStore/);
  const me = await fetch(`${host.serverUrl}/api/v1/me`, { headers: { Authorization: `Bearer ${earlier}` } });
  expect(me.status).toBe(401);
});
