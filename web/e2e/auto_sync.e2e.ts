// Automatic sync in Chromium against the real program (its tracker recording
// real X windows) and the test sync server: once signed in, what the tracker
// recorded reaches the server with no click, on the scheduler's own timers;
// later, the connection coming back starts the next run. Nothing is faked: the
// waits are the scheduler's real ones (a check every 30 s; no two runs within
// a minute), so this test is slow on purpose.
import type { ActivityBlock } from "../src/lib/native/records";
import type { Host } from "../testing/host";
import { requests_seen, seed_user } from "../testing/sync_helpers";
import { eventually } from "../testing/wait";
import { expect, section_tab, test } from "./fixtures";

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
