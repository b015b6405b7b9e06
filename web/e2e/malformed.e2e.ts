// A server that answers with records of the wrong shape, in Chromium against
// the real program: each record is read at the boundary, so every screen keeps
// working and says what it could not read.
import { expect, open_past_first_run, section_tab, test } from "./fixtures";

test("malformed account, project, summary and goal records leave every screen working", async ({ page, host, shot }) => {
  const seeded = await host.control<{ users: Array<{ token: string }> }>("/seed", {
    users: [{ email: "ann@example.org", password: "correct horse", name: "Ann Lee" }],
  });
  await host.invoke("secret_set", { key: "sync_token", value: seeded.users[0]!.token });
  const fault = (path: string, body: unknown) => host.control("/faults", { path, status: 200, body, times: 20 });
  await fault("/api/v1/me", { user: { name: { first: "Ann" }, email: "ann@example.org", timezone: 7 } });
  await fault("/api/v1/projects", { projects: [{ id: "p1", name: 42 }] });
  await fault("/api/v1/stats/daily", { days: [{ date: new Date().toISOString().slice(0, 10), pulse: "high" }] });
  await fault("/api/v1/goals/progress", { goals: [{ id: 1, metricKey: { b: 1 } }] });

  await open_past_first_run(page, host);
  // The start-up refreshes read the account, the projects and the Pulse 3 s after the load.
  await expect.poll(async () => {
    const { requests } = await host.control<{ requests: Array<{ path: string }> }>("/requests");
    return ["/api/v1/me", "/api/v1/projects"].every((p) => requests.some((r) => r.path === p));
  }, { timeout: 15_000 }).toBe(true);
  await page.waitForTimeout(500);

  for (const name of ["Today", "Focus", "Timer", "Settings"] as const) {
    await section_tab(page, name).click();
    await expect(section_tab(page, name)).toHaveClass(/tab--active/);
    await expect(page.getByText(/could not be shown/)).toHaveCount(0);
    await expect(page.locator(".panel__footer")).toBeVisible();
  }
  // The name that was not text falls back to the e-mail.
  await expect(page.locator(".account__name")).toHaveText("ann@example.org");
  await expect(page.locator(".account__avatar")).toHaveText("AN");
  await shot("malformed-settings");
  await section_tab(page, "Today").click();
  await expect(page.locator(".pulse-line")).toHaveText(/^Good (morning|afternoon|evening)\. /);
  await expect(page.getByText(/^The server's daily summary has a "pulse" that is not a number\./)).toBeVisible();
  await section_tab(page, "Timer").click();
  await expect(page.getByText(/^No projects cached yet/)).toBeVisible();
  await shot("malformed-today");
});
