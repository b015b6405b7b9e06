// What the page keeps of an account once it has signed out, in Chromium against
// the real program and the test sync server: answers that come in after the
// sign-out, a reload, and the next account whose summary fails.
import type { Page } from "@playwright/test";
import type { TodaySummary } from "../src/lib/native/records";
import type { Host } from "../testing/host";
import { requests_seen } from "../testing/sync_helpers";
import { expect, section_tab, test } from "./fixtures";
import { PASSWORD, reload, sign_in_as, sign_out } from "./session_helpers";

const ANN = "ann@example.org";
const BO = "bo@example.org";

/** Seeds Ann, whose day on the server has a Pulse of 82, and Bo, who has none; answers the day. */
async function seed(host: Host): Promise<string> {
  const { date } = await host.invoke<TodaySummary>("get_today_summary", { limit: 1 });
  await host.control("/seed", {
    users: [
      { email: ANN, password: PASSWORD, name: "Ann Lee", daily: [{ date, pulse: 82, total: 3600, uncategorized: 600 }] },
      { email: BO, password: PASSWORD, name: "Bo Ek" },
    ],
  });
  return date;
}

/** Expects the Today tab, the stored Pulse and the tray to show nothing of Ann. */
async function expect_nothing_of_ann(page: Page, host: Host): Promise<void> {
  await section_tab(page, "Today").click();
  await expect(page.locator(".pulse-ring")).toHaveText("—PULSE");
  await expect(page.locator(".pulse-line")).not.toContainText("Ann");
  await expect(page.locator(".metric").filter({ hasText: "categorized" }).locator(".metric__value")).toHaveText("—");
  expect(await page.evaluate(() => localStorage.getItem("kelvaratime.today"))).toBeNull();
  await expect.poll(() => host.tray().tooltip).not.toContain("Pulse 82");
}

test("answers that come in after sign-out, and a reload, bring back neither the account's name nor its Pulse", async ({
  page,
  host,
  shot,
}) => {
  const date = await seed(host);
  await sign_in_as(page, host, ANN);
  await section_tab(page, "Today").click();
  await expect(page.locator(".pulse-ring")).toHaveText("82PULSE");

  // Reloaded, the page asks for the account and the Pulse 3 s after its
  // settings load; both answer, as they would have, only after "Sign out".
  const late = { delayMs: 60_000, status: 200 };
  await host.control("/faults", { path: "/api/v1/me", ...late, body: { user: { name: "Ann Lee", email: ANN, timezone: "UTC" } } });
  await host.control("/faults", { path: "/api/v1/stats/daily", ...late, body: { days: [{ date, pulse: 82, total: 3600, uncategorized: 600 }] } });
  await host.control("/requests", undefined, "DELETE");
  await reload(page);
  await expect.poll(async () => (await requests_seen(host, "/api/v1/me")).length, { timeout: 15_000 }).toBe(1);
  // The shell's web requests wait behind the held ones, so these are let go
  // once the sign-out has begun: the page's session has ended when they answer.
  await section_tab(page, "Settings").click();
  await page.getByRole("button", { name: "Sign out" }).click();
  await expect(page.getByText("Signing out…")).toBeVisible();
  await host.control("/release", {});
  await expect(page.getByText(/^Signed out\. /).first()).toBeVisible({ timeout: 15_000 });
  await expect_nothing_of_ann(page, host);
  await shot("signed-out-late-answers");

  await reload(page);
  await expect_nothing_of_ann(page, host);
  await shot("signed-out-reloaded");
});

test("a second account whose summary fails never shows the first account's Pulse", async ({ page, host, shot }) => {
  await seed(host);
  await sign_in_as(page, host, ANN);
  await section_tab(page, "Today").click();
  await expect(page.locator(".pulse-ring")).toHaveText("82PULSE");
  await sign_out(page);

  // Opened anew, then Bo signs in and his summary cannot be read.
  await host.control("/faults", { path: "/api/v1/stats/daily", status: 500, body: "", times: 5 });
  await sign_in_as(page, host, BO);
  await section_tab(page, "Today").click();
  await expect(page.getByText("Could not read today's summary (500).")).toBeVisible();
  await expect(page.locator(".pulse-ring")).toHaveText("—PULSE");
  await expect.poll(() => host.tray().tooltip).not.toContain("Pulse 82");
  await shot("second-account-summary-failed");
});
