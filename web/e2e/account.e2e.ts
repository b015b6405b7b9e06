// Signing in, syncing and signing out from the Settings screen in Chromium,
// against the real program (its tracker recording real X windows, its keyring)
// and the test sync server.
import type { Page } from "@playwright/test";
import type { ActivityBlock } from "../src/lib/native/records";
import type { Host } from "../testing/host";
import { requests_seen, seed_user } from "../testing/sync_helpers";
import { eventually } from "../testing/wait";
import { expect, open_past_first_run, section_tab, test } from "./fixtures";

const EMAIL = "ann@example.org";
const PASSWORD = "correct horse";
const RULES = [
  { id: "r1", ruleType: "app", matchValue: "vault", mode: "never_sync" },
  { id: "r2", ruleType: "domain", matchValue: "bank.example", mode: "never_record" },
];

interface ServerUser {
  devices: Array<{ id: string }>;
  timeEntries: Array<{ id: string; endTime: string | null }>;
  focusSessions: Array<{ id: string }>;
  activity: Array<{ id: string; appName: string; windowTitle: string }>;
}

async function server_user(host: Host): Promise<ServerUser> {
  const { users } = await host.control<{ users: ServerUser[] }>(`/state?email=${encodeURIComponent(EMAIL)}`);
  return users[0]!;
}

async function open_settings(page: Page, host: Host) {
  await open_past_first_run(page, host);
  await section_tab(page, "Settings").click();
  await expect(page.getByRole("heading", { name: "Account" })).toBeVisible();
}

test("sign in, register once, sync what the tracker recorded, refresh rules and sign out", async ({ page, host, shot }) => {
  await seed_user(host, { email: EMAIL, password: PASSWORD, name: "Ann Lee", rules: RULES });
  // Two windows in turn: the first one's block is written when the second takes over.
  await host.openWindow("Quarterly report");
  await eventually(async () => {
    const current = await host.invoke<{ windowTitle: string } | null>("get_current_window");
    expect(current?.windowTitle ?? "").toContain("Quarterly report");
  });
  await host.openWindow("Travel plans");
  const recorded = await eventually(async () => {
    const blocks = await host.invoke<ActivityBlock[]>("list_unsynced_activity", { limit: 100 });
    expect(blocks.length).toBeGreaterThan(0);
    return blocks;
  }, 20_000);

  await open_settings(page, host);
  await expect(page.getByRole("button", { name: "Sync now" })).toBeDisabled();
  await shot("settings-signed-out");

  const email = page.getByLabel("Email");
  const password = page.getByLabel("Password");
  await email.fill(EMAIL);
  await password.fill("wrong password");
  await page.getByRole("button", { name: "Sign in", exact: true }).click();
  await expect(page.getByRole("alert")).toHaveText(
    "That email and password do not match. Check both, or create an account.",
  );
  await expect(password).toHaveValue("wrong password");

  await password.fill(PASSWORD);
  await page.getByRole("button", { name: "Sign in", exact: true }).click();
  await expect(page.getByText(/^Signed in\. This device is registered as /)).toBeVisible();
  await expect(page.locator('input[type="password"]')).toHaveCount(0);
  await expect(page.locator(".account__name")).toHaveText("Ann Lee");
  await expect(page.getByText("2 rules enforced at capture", { exact: false })).toBeVisible();

  // Signed in and registered: the tray's "Sync now" comes on.
  const traySync = () => host.tray().menu.find((entry) => entry.id === "tray-sync")?.enabled;
  await expect.poll(traySync).toBe(true);

  const user = await server_user(host);
  expect(user.devices).toHaveLength(1);
  expect(await requests_seen(host, "/api/v1/devices/register")).toHaveLength(1);
  await expect(page.locator("code.device-id")).toHaveText(user.devices[0]!.id);
  // The token lives in the keyring only.
  expect(await host.invoke<string | null>("secret_get", { key: "sync_token" })).toMatch(/\S/);
  expect(await page.evaluate(() => localStorage.getItem("kelvaratime.sync") ?? "")).not.toMatch(/token/i);

  // A finished timer and a finished focus session travel in the same run.
  const entry = await host.invoke<{ id: string }>("start_timer", { id: crypto.randomUUID(), projectId: null, description: "Report" });
  await host.invoke("stop_timer");
  const session = await host.invoke<{ id: string }>("start_focus", {
    id: crypto.randomUUID(),
    blocklist: [],
    plannedMinutes: 25,
    deviceId: user.devices[0]!.id,
  });
  await host.invoke("stop_focus", { outcome: "completed" });

  await page.getByRole("button", { name: "Sync now" }).click();
  await expect(page.getByText(/^Synced \d+ blocks?\./)).toBeVisible();
  // Time entries and focus sessions go in the run's closing steps, after the status line.
  await expect(page.getByRole("button", { name: "Sync now" })).toBeEnabled();
  const after = await server_user(host);
  expect(after.timeEntries.map((e) => e.id)).toContain(entry.id);
  expect(after.focusSessions.map((f) => f.id)).toContain(session.id);
  const uploaded = after.activity;
  for (const block of recorded) {
    const copy = uploaded.find((a) => a.id === block.id);
    expect(copy, `block ${block.id} on the server`).toBeDefined();
    expect(copy!.windowTitle).not.toBe("");
    expect(copy!.appName).toBe(block.appName);
  }
  expect(uploaded.map((a) => a.windowTitle)).toContain("Quarterly report");
  const unsynced = await host.invoke<ActivityBlock[]>("list_unsynced_activity", { limit: 100 });
  for (const block of recorded) expect(unsynced.map((b) => b.id)).not.toContain(block.id);

  await page.getByRole("button", { name: "Refresh rules" }).click();
  await expect(page.getByText("2 rules enforced at capture", { exact: false })).toBeVisible();
  await expect(page.getByText(/last refreshed (?!never)/)).toBeVisible();
  await shot("settings-signed-in-rules");
  await page.locator(".panel__body").evaluate((body) => body.scrollTo(0, 0));
  await shot("settings-signed-in");

  await page.getByRole("button", { name: "Sign out" }).click();
  await expect(page.getByText("Signed out. This device's access has been revoked on the server.")).toBeVisible();
  await expect(page.getByRole("button", { name: "Sign in", exact: true })).toBeVisible();
  expect(await host.invoke<string | null>("secret_get", { key: "sync_token" })).toBeNull();
  await expect.poll(traySync).toBe(false);
  expect(await page.evaluate(() => localStorage.getItem("kelvaratime.sync") ?? "")).not.toMatch(/token/i);
});
