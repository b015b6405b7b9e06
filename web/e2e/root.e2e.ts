// The page's root in a browser, served by the real program (headless shell)
// that tracks real X windows on its private display: the tabs, the tracking
// pill, the footer's queued count, polls only while the page is visible, a
// failing poll's text, and the tray snapshot reaching the program's tray.
import type { Page, Request } from "@playwright/test";
import type { Host } from "../testing/host.ts";
import { run_sql } from "../testing/sync_helpers.ts";
import { expect, test } from "./fixtures.ts";

const POLLED = ["get_tracking_status", "list_activity", "get_today_summary"];

interface TodaySummary {
  date: string;
  queued: number;
}

/** Opens the page past its first-run screen, with these local-storage entries. */
async function open_root(page: Page, host: Host, storage: Record<string, string> = {}): Promise<void> {
  await page.addInitScript((entries) => {
    // Only on the first load: a test may change storage and reload.
    if (sessionStorage.getItem("kelvara-e2e-seeded")) return;
    sessionStorage.setItem("kelvara-e2e-seeded", "1");
    for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
  }, { "kelvaratime.firstRunSeen": "1", ...storage });
  await page.goto(host.pageUrl);
  await expect(page.locator(".panel__tabs .tab")).toHaveCount(4);
}

/** The bridge commands the page calls from now on, by name. */
function count_calls(page: Page): { count(command: string): number; reset(): void } {
  let calls: string[] = [];
  page.on("request", (request: Request) => {
    const match = /\/ipc\/([^/?]+)$/.exec(new URL(request.url()).pathname);
    if (match) calls.push(decodeURIComponent(match[1]!));
  });
  return {
    count: (command) => calls.filter((c) => c === command).length,
    reset: () => {
      calls = [];
    },
  };
}

test("the tabs switch and the tracking pill follows the real tracker both ways", async ({ host, page, shot }) => {
  await open_root(page, host);
  const tabs = page.locator(".panel__tabs .tab");
  await expect(tabs).toHaveText(["Today", "Focus", "Timer", "Settings"]);
  await expect(tabs.nth(0)).toHaveClass("tab tab--active");

  const pill = page.locator(".tracking-pill");
  await expect(pill).toHaveText("Tracking");
  await expect(pill).toHaveClass(/tracking-pill--on/);
  await expect(pill).toHaveAttribute("title", "Stop tracking");
  await shot("root-tracking");

  await tabs.nth(1).click();
  await expect(tabs.nth(1)).toHaveClass("tab tab--active");
  await expect(tabs.nth(0)).toHaveClass("tab");

  // Stopped from elsewhere (the tray, a second launch): the next poll shows it.
  await host.invoke("stop_tracking");
  await expect(pill).toHaveText("Paused");
  await expect(pill).not.toHaveClass(/tracking-pill--on/);
  await expect(pill).toHaveAttribute("title", "Start tracking");
  await shot("root-paused");

  // The pill's click reaches the tracker.
  await pill.click();
  await expect(pill).toHaveText("Tracking");
  expect(await host.invoke("get_tracking_status")).toBe(true);
});

test("the footer counts the blocks the tracker has queued", async ({ host, page, shot }) => {
  await open_root(page, host);
  const footer = page.locator(".panel__footer-text");
  await expect(footer).toHaveText(/^Never synced · \d+ queued · auto$/);

  // Real windows taking turns in front close real blocks; each turn lasts
  // until the tracker has seen it.
  const seen_in_front = (title: string) =>
    expect
      .poll(async () => (await host.invoke<{ windowTitle: string } | null>("get_current_window"))?.windowTitle)
      .toBe(title);
  const first = await host.openWindow("Quarterly report");
  await seen_in_front("Quarterly report");
  await host.openWindow("Travel plans");
  await seen_in_front("Travel plans");
  await first.activate();

  await expect
    .poll(async () => {
      const { queued } = await host.invoke<TodaySummary>("get_today_summary", { limit: 6 });
      const text = await footer.textContent();
      return queued > 0 && text === `Never synced · ${queued} queued · auto`;
    })
    .toBe(true);
  await shot("root-footer-queued");
});

test("the root loads once at mount and then only polls, every 2 s", async ({ host, page }) => {
  const calls = count_calls(page);
  await open_root(page, host);
  await expect.poll(() => calls.count("get_tray_status")).toBe(1);
  await page.waitForTimeout(1_000);
  calls.reset();
  await page.waitForTimeout(6_000);
  for (const command of ["get_device_info", "get_privacy_status", "get_tray_status", "secret_store_state", "get_projects"])
    expect(calls.count(command), command).toBe(0);
  for (const command of [...POLLED, "get_focus_state"]) {
    expect(calls.count(command), command).toBeGreaterThanOrEqual(2);
    expect(calls.count(command), command).toBeLessThanOrEqual(4);
  }
});

test("a hidden page makes no poll and polls at once when shown again", async ({ host, page }) => {
  // Headless Chromium reports every page visible whatever happens to its tab
  // or window, so the page is told of hiding as a browser tells it: the
  // document's visibility state and its change event.
  await page.addInitScript(() => {
    let hidden = false;
    Object.defineProperty(Document.prototype, "visibilityState", { get: () => (hidden ? "hidden" : "visible") });
    Object.defineProperty(Document.prototype, "hidden", { get: () => hidden });
    (window as unknown as { __setHidden(h: boolean): void }).__setHidden = (h: boolean) => {
      hidden = h;
      document.dispatchEvent(new Event("visibilitychange"));
    };
  });
  const set_hidden = (hidden: boolean) =>
    page.evaluate((h) => (window as unknown as { __setHidden(h: boolean): void }).__setHidden(h), hidden);
  const calls = count_calls(page);
  await open_root(page, host);
  await expect.poll(() => calls.count("get_tracking_status")).toBeGreaterThan(1);

  await set_hidden(true);
  // A poll sent just before may still be on its way.
  await page.waitForTimeout(500);
  calls.reset();
  await page.waitForTimeout(5_000);
  for (const command of [...POLLED, "get_focus_state"]) expect(calls.count(command), command).toBe(0);

  await set_hidden(false);
  // At once, not a period later.
  await expect.poll(() => calls.count("get_tracking_status"), { timeout: 1_900 }).toBeGreaterThan(0);
  expect(calls.count("get_focus_state")).toBeGreaterThan(0);
});

test("a failing poll shows the program's text and the next good poll removes it", async ({ host, page, shot }) => {
  await open_root(page, host);
  const pill = page.locator(".tracking-pill");
  await expect(pill).toHaveText("Tracking");
  const alert = page.locator(".panel__body > .msg--error[role=alert]");
  await expect(alert).toHaveCount(0);

  const release = await take_blocks_table_away(host);
  let native: string;
  try {
    native = await host.invoke("list_activity", { limit: 40 }).then(
      () => "",
      (error: Error) => error.message,
    );
    expect(native).not.toBe("");
    await expect(alert).toHaveText(native, { timeout: 20_000 });
    // The values from before stay.
    await expect(pill).toHaveText("Tracking");
    await shot("root-poll-failed");
  } finally {
    await release();
  }
  await expect(alert).toHaveCount(0, { timeout: 20_000 });
});

test("the page's tray snapshot reaches the program's tray", async ({ host, page, shot }) => {
  const item = (id: string) => host.tray().menu.find((entry) => entry.id === id);
  await expect.poll(() => host.tray().built).toBe(true);
  // Until the page speaks, the tray knows nothing of the page's values.
  expect(item("tray-pulse")?.text).toMatch(/^Pulse today\s+—$/);
  expect(item("tray-focus")?.text).toBe("Start focus session");

  // A Pulse kept from an earlier fetch today, with a fraction the tray
  // would refuse; the page rounds it.
  const { date } = await host.invoke<TodaySummary>("get_today_summary", { limit: 1 });
  const fetchedAt = new Date(Date.now() - 2 * 3600_000).toISOString();
  const cache = { date, pulse: 71.6, totalSeconds: 3600, scoredSeconds: 1800, uncategorizedSeconds: 1800, hourPulse: [], fetchedAt };
  await open_root(page, host, { "kelvaratime.today": JSON.stringify(cache) });

  // The tray changes item by item: read it whole once the last change is in.
  await expect.poll(() => host.tray().tooltip).toContain("Pulse 72");
  expect(item("tray-pulse")?.text).toMatch(/^Pulse today\s+72 · 2h/);
  expect(item("tray-focus")?.text).toMatch(/^Start focus session\s+25 min$/);
  // Not signed in: the tray's "Sync now" is off.
  expect(item("tray-sync")?.enabled).toBe(false);
  await shot("root-tray-snapshot");
});

/**
 * Takes the table of activity blocks away from under the running program, as
 * another program changing its database would (sqlite3), so that its reads of
 * blocks fail for real; answers the operation that puts it back.
 */
async function take_blocks_table_away(host: Host): Promise<() => Promise<void>> {
  await run_sql(host, "ALTER TABLE activity_blocks RENAME TO activity_blocks_away;");
  return async () => {
    await run_sql(host, "ALTER TABLE activity_blocks_away RENAME TO activity_blocks;");
  };
}
