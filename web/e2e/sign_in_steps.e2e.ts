// A sign-out while the sign-in's own steps are still under way, in Chromium
// against the real program and the test sync server: the steps left belong to
// the session that was signed out, so none of them sends its token or shows
// what it brings.
import type { TodaySummary } from "../src/lib/native/records";
import { requests_seen } from "../testing/sync_helpers";
import { expect, section_tab, test } from "./fixtures";
import { PASSWORD, sign_in_as } from "./session_helpers";

const ANN = "ann@example.org";

test("signing out during the sign-in's rule refresh: no Pulse is fetched or shown for the signed-out account", async ({
  page,
  host,
  shot,
}) => {
  const { date } = await host.invoke<TodaySummary>("get_today_summary", { limit: 1 });
  await host.control("/seed", {
    users: [{ email: ANN, password: PASSWORD, name: "Ann Lee", daily: [{ date, pulse: 82, total: 3600, uncategorized: 600 }] }],
  });
  // The rule refresh that follows the registration answers late.
  await host.control("/faults", { path: "/api/v1/privacy/rules", delayMs: 3000 });
  await sign_in_as(page, host, ANN);
  const token = await host.invoke<string | null>("secret_get", { key: "sync_token" });
  expect(token).toMatch(/\S/);
  await expect.poll(async () => (await requests_seen(host, "/api/v1/privacy/rules")).length).toBe(1);

  const before = (await requests_seen(host)).length;
  await page.getByRole("button", { name: "Sign out" }).click();
  await expect(page.getByText("Signed out. This device's access has been revoked on the server.")).toBeVisible({ timeout: 15_000 });
  // Time for the held refresh to answer and for whatever would follow it.
  await page.waitForTimeout(4000);

  const after = (await requests_seen(host)).slice(before);
  const withOldToken = after.filter((r) => r.headers.authorization === `Bearer ${token}` && r.path !== "/api/v1/auth/logout");
  expect(withOldToken.map((r) => `${r.method} ${r.path}`)).toEqual([]);
  await expect(page.getByText("Signed out. This device's access has been revoked on the server.")).toBeVisible();
  await section_tab(page, "Today").click();
  await expect(page.locator(".pulse-ring")).toHaveText("—PULSE");
  await expect(page.getByText("Signed out. Everything on this computer keeps working.")).toBeVisible();
  expect(await page.evaluate(() => localStorage.getItem("kelvaratime.today"))).toBeNull();
  await shot("signed-out-during-sign-in");
});
