// What the browser tests of sign-out traces and of refusals share: a user on
// the test sync server, signed in through the Settings form, with automatic
// sync off so that only the runs a test starts reach the server.
import type { Page } from "@playwright/test";
import type { Host } from "../testing/host";
import { expect, open_past_first_run, section_tab } from "./fixtures";

export const PASSWORD = "correct horse";

/** Opens the page with automatic sync off and signs in as `email` through the Settings form. */
export async function sign_in_as(page: Page, host: Host, email: string): Promise<void> {
  await open_past_first_run(page, host);
  await page.evaluate(() => localStorage.setItem("kelvaratime.autoSync", "false"));
  await reload(page);
  await section_tab(page, "Settings").click();
  await page.getByLabel("Email").fill(email);
  await page.getByLabel("Password").fill(PASSWORD);
  await page.getByRole("button", { name: "Sign in", exact: true }).click();
  await expect(page.getByText(/^Signed in\. This device is registered as /)).toBeVisible();
}

/** Presses "Sync now" on the Settings tab and waits until the run is over. */
export async function sync_now(page: Page): Promise<void> {
  await section_tab(page, "Settings").click();
  await page.getByRole("button", { name: "Sync now" }).click();
  await expect(page.getByRole("button", { name: "Sync now" })).toBeEnabled({ timeout: 30_000 });
}

/** Signs out from the Settings tab and waits for the page to say so. */
export async function sign_out(page: Page): Promise<void> {
  await section_tab(page, "Settings").click();
  await page.getByRole("button", { name: "Sign out" }).click();
  await expect(page.getByText(/^Signed out/).first()).toBeVisible({ timeout: 15_000 });
}

/** Reloads the page and waits for its tabs. */
export async function reload(page: Page): Promise<void> {
  await page.reload();
  await expect(page.getByRole("navigation", { name: "Sections" })).toBeVisible();
}
