// Automatic sync in Chromium against the real program (its tracker recording
// real X windows) and the test sync server: once signed in, what the tracker
// recorded reaches the server with no click, on the scheduler's own timers;
// later, the connection coming back starts the next run. Nothing is faked
// there: the waits are the scheduler's real ones (a check every 30 s; no two
// runs within a minute), so that test is slow on purpose. The back-off from a
// server that refuses everything spans minutes, so that test moves the page's
// clock instead.
import type { Page } from "@playwright/test";
import type { ActivityBlock, TodaySummary } from "../src/lib/native/records";
import type { Host } from "../testing/host";
import { insert_backlog, requests_seen, run_sql, seed_user } from "../testing/sync_helpers";
import { eventually } from "../testing/wait";
import { expect, open_past_first_run, section_tab, test } from "./fixtures";

const EMAIL = "bo@example.org";
const PASSWORD = "quiet meadow";
const UPLOAD_PATH = "/api/v1/activity/sync";

async function uploaded_ids(host: Host): Promise<string[]> {
  const { users } = await host.control<{ users: Array<{ activity: Array<{ id: string }> }> }>(
    `/state?email=${encodeURIComponent(EMAIL)}`,
  );
  return users[0]!.activity.map((a) => a.id);
}

async function uploads(host: Host): Promise<number> {
  return (await requests_seen(host, UPLOAD_PATH)).length;
}

/** Opens a window titled `title` and waits until the tracker sees it in front. */
async function show_window(host: Host, title: string) {
  await host.openWindow(title);
  await eventually(async () => {
    const current = await host.invoke<{ windowTitle: string } | null>("get_current_window");
    expect(current?.windowTitle ?? "").toContain(title);
  });
}

/** The unsynced blocks of the window titled `title`, once the tracker has written one. */
function blocks_of(host: Host, title: string): Promise<ActivityBlock[]> {
  return eventually(async () => {
    const blocks = await host.invoke<ActivityBlock[]>("list_unsynced_activity", { limit: 100 });
    const found = blocks.filter((b) => b.windowTitle === title);
    expect(found.length).toBeGreaterThan(0);
    return found;
  }, 20_000);
}

/** Waits until the server holds every block and the store no longer lists any as unsynced. */
async function expect_synced(host: Host, blocks: ActivityBlock[], timeoutMs: number) {
  await eventually(async () => {
    const onServer = await uploaded_ids(host);
    for (const block of blocks) expect(onServer, `block ${block.id} on the server`).toContain(block.id);
  }, timeoutMs, 500);
  const unsynced = (await host.invoke<ActivityBlock[]>("list_unsynced_activity", { limit: 100 })).map((b) => b.id);
  for (const block of blocks) expect(unsynced, `block ${block.id} still unsynced`).not.toContain(block.id);
}

test("after sign-in the tracker's blocks are uploaded with no click, and again when the connection returns", async ({
  page,
  context,
  host,
  shot,
}) => {
  test.setTimeout(240_000);
  await seed_user(host, { email: EMAIL, password: PASSWORD, name: "Bo Ek" });
  // A window's block is written when the next one takes over.
  await show_window(host, "Quarterly report");
  await show_window(host, "Travel plans");
  const first = await blocks_of(host, "Quarterly report");

  await page.goto(host.pageUrl);
  // With no network device but loopback the browser counts itself offline,
  // and rightly no automatic run starts (scripts/with-netns gives it one).
  expect(await page.evaluate(() => navigator.onLine), "the browser counts itself online").toBe(true);
  await page.getByRole("button", { name: "Got it" }).click();
  await section_tab(page, "Settings").click();
  await page.getByLabel("Email").fill(EMAIL);
  await page.getByLabel("Password").fill(PASSWORD);
  await page.getByRole("button", { name: "Sign in", exact: true }).click();
  await expect(page.getByText(/^Signed in\. This device is registered as /)).toBeVisible();

  // No click from here on: the first check that finds the page signed in and
  // registered starts a run (at most one 30-second tick away).
  await expect_synced(host, first, 60_000);
  const firstRunSeen = Date.now();
  expect(await uploads(host)).toBe(1);
  // A silent run: the status line keeps the sign-in's words, not a sync
  // result; only the footer tells of it.
  await expect(page.getByText(/^Synced \d+ blocks?\./)).toHaveCount(0);
  await expect(page.locator(".panel__footer-text")).toHaveText(/^Synced just now/);
  await shot("auto-sync-signed-in");

  // Offline, the page starts nothing, while the tracker records on.
  await context.setOffline(true);
  await show_window(host, "Holiday photos");
  const second = await blocks_of(host, "Travel plans");
  // Back online only once a minute has passed since the first run began (the
  // least spacing of two automatic runs), so that coming online is reason enough.
  await page.waitForTimeout(Math.max(0, firstRunSeen + 61_000 - Date.now()));
  expect(await uploads(host)).toBe(1);
  await context.setOffline(false);
  await expect_synced(host, second, 20_000);
  expect(await uploads(host)).toBe(2);
});

/** The runs the server saw: each a stretch of upload requests that nothing else came between. */
async function upload_runs(host: Host): Promise<number[]> {
  const runs: number[] = [];
  let uploading = false;
  for (const request of await requests_seen(host)) {
    const upload = request.method === "POST" && request.path === UPLOAD_PATH;
    if (upload && !uploading) runs.push(0);
    if (upload) runs[runs.length - 1]! += 1;
    uploading = upload;
  }
  return runs;
}

/** The page's own clock, in ms since the epoch. */
const page_now = (page: Page) => page.evaluate(() => Date.now());

// Five minutes in the page, not on the wall: the page's timers run on
// Playwright's clock, which goes on by itself and is also moved on 10 s at a
// time, each step only once the run before it has ended. The program, the sync
// server and the requests between them are real.
test("a server that refuses every block of a full queue gets at most three automatic runs in five minutes, and none is set aside", async ({
  page,
  host,
  shot,
}) => {
  test.setTimeout(180_000);
  // Only the stored backlog, none of the private desktop's windows.
  await host.invoke("stop_tracking");
  await seed_user(host, { email: EMAIL, password: PASSWORD, name: "Bo Ek" });
  const queued = 1100;
  await insert_backlog(host, queued);
  // Every stored block starts before this: the server refuses each one, alone or with others.
  await host.control("/settings", { refuseLogsBefore: { time: "2100-01-01T00:00:00Z" } });

  await page.clock.install();
  await open_past_first_run(page, host);
  const loadedAt = await page_now(page);
  expect(await page.evaluate(() => navigator.onLine), "the browser counts itself online").toBe(true);
  await section_tab(page, "Settings").click();
  await page.getByLabel("Email").fill(EMAIL);
  await page.getByLabel("Password").fill(PASSWORD);
  await page.getByRole("button", { name: "Sign in", exact: true }).click();
  await expect(page.getByText(/^Signed in\. This device is registered as /)).toBeVisible();

  // "Sync now" is disabled while any run is under way, a quiet one too.
  const idle = () => expect(page.getByRole("button", { name: "Sync now" })).toBeEnabled({ timeout: 60_000 });
  const STEP_MS = 10_000;
  const WINDOW_MS = 5 * 60_000;
  // The page time before the step in which the first run was seen: no later
  // than its start, so the runs counted all start within five minutes of it.
  let firstRunBy: number | null = null;
  let before = loadedAt;
  for (let step = 0; step < 100; step++) {
    await idle();
    if (firstRunBy === null && (await upload_runs(host)).length > 0) firstRunBy = before;
    const now = await page_now(page);
    if (firstRunBy !== null && now + STEP_MS > firstRunBy + WINDOW_MS) break;
    before = now;
    await page.clock.runFor(STEP_MS);
  }
  expect(firstRunBy, "an automatic run started").not.toBeNull();
  await idle();

  const runs = await upload_runs(host);
  // With a full queue the scheduler would start one every minute; a run the
  // server refused whole waits as a failed one does: 2 minutes, then 4.
  expect(runs.length, `runs of ${JSON.stringify(runs)} upload requests`).toBeLessThanOrEqual(3);
  expect(runs.length, "the server is still asked now and then").toBeGreaterThanOrEqual(2);
  expect(await run_sql(host, "SELECT COUNT(*) FROM activity_blocks WHERE synced = 2;")).toBe("0");
  expect((await host.invoke<TodaySummary>("get_today_summary", { limit: 1 })).queued).toBe(queued);
  // Quiet runs, and still the line says why nothing goes up.
  await expect(page.getByText(/^Nothing was accepted\. Your activity stays queued until the server takes it/)).toBeVisible();
  await shot("auto-sync-refused-backs-off");
});
