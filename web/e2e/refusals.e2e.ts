// A server that refuses part of what this device sends, in Chromium against the
// real program and the test sync server: activity blocks it will not take, a
// server that takes none of this device's blocks for a while, answers of an
// address not served (404, 405, 410), which fail the run and refuse nothing,
// and the close of a timer that was published while it ran.
import type { TodaySummary } from "../src/lib/native/records";
import type { Host } from "../testing/host";
import { insert_blocks, requests_seen, run_sql } from "../testing/sync_helpers";
import { expect, section_tab, test } from "./fixtures";
import { PASSWORD, reload, sign_in_as, sync_now } from "./session_helpers";

const EMAIL = "ann@example.org";
const UPLOAD = "/api/v1/activity/sync";

interface ServerState {
  activity: Array<{ id: string }>;
  timeEntries: Array<{ id: string; endTime: string | null }>;
}

async function server_state(host: Host): Promise<ServerState> {
  return (await host.control<{ users: ServerState[] }>(`/state?email=${encodeURIComponent(EMAIL)}`)).users[0]!;
}

test.beforeEach(async ({ host }) => {
  // Only the blocks a test stores, none of the private desktop's windows.
  await host.invoke("stop_tracking");
  await host.control("/seed", { users: [{ email: EMAIL, password: PASSWORD, name: "Ann Lee" }] });
});

test("a block the server refuses stays on this device, in the server's words, and is not sent again", async ({ page, host, shot }) => {
  const { date } = await host.invoke<TodaySummary>("get_today_summary", { limit: 1 });
  const ids = [1, 2, 3, 4, 5].map((n) => `00000000-0000-4000-8000-00000000000${n}`);
  await insert_blocks(
    host,
    ids.map((id, i) => ({
      id,
      appName: "Editor",
      windowTitle: `Notes ${i}`,
      startTime: `${date}T00:0${i}:00+00:00`,
      endTime: `${date}T00:0${i}:30+00:00`,
      durationSeconds: 30,
    })),
  );
  const refused = ids[2]!;
  await host.control("/settings", { refuseLogs: [{ id: refused, body: { code: "LOG_REFUSED", message: "This log cannot be stored." } }] });
  await sign_in_as(page, host, EMAIL);

  await sync_now(page);
  await expect(page.getByText("Synced 4 blocks. One block was not accepted and stays on this computer: This log cannot be stored.")).toBeVisible();
  expect((await server_state(host)).activity.map((a) => a.id).sort()).toEqual(ids.filter((id) => id !== refused));
  expect(await run_sql(host, `SELECT synced, excluded_at IS NULL FROM activity_blocks WHERE id = '${refused}';`)).toBe("2|1");
  await expect.poll(async () => (await host.invoke<TodaySummary>("get_today_summary", { limit: 1 })).queued).toBe(0);
  await shot("refused-block-listed");

  await host.control("/requests", undefined, "DELETE");
  await sync_now(page);
  await expect(page.getByText("Nothing to sync.")).toBeVisible();
  expect(await requests_seen(host, UPLOAD)).toEqual([]);
});

/** `count` blocks of today, a minute apart from midnight UTC; answers their ids, oldest first. */
async function store_blocks(host: Host, count: number): Promise<{ ids: string[]; date: string }> {
  const { date } = await host.invoke<TodaySummary>("get_today_summary", { limit: 1 });
  const ids = Array.from({ length: count }, (_, i) => `00000000-0000-4000-9000-${String(i + 1).padStart(12, "0")}`);
  const at = (i: number, seconds: string) => `${date}T${String(Math.floor(i / 60)).padStart(2, "0")}:${String(i % 60).padStart(2, "0")}:${seconds}+00:00`;
  await insert_blocks(
    host,
    ids.map((id, i) => ({ id, appName: "Editor", windowTitle: `Notes ${i}`, startTime: at(i, "00"), endTime: at(i, "30"), durationSeconds: 30 })),
  );
  return { ids, date };
}

const refused_here = async (host: Host) => (await run_sql(host, "SELECT id FROM activity_blocks WHERE synced = 2 ORDER BY start_time;")).split("\n").filter(Boolean);

test("a server that keeps no old blocks receives every newer one; the old ones are set aside in its words", async ({ page, host, shot }) => {
  // 25 blocks older than the server keeps, then 5 it takes.
  const { ids, date } = await store_blocks(host, 30);
  await host.control("/settings", { refuseLogsBefore: { time: `${date}T00:25:00+00:00` } });
  await sign_in_as(page, host, EMAIL);

  await sync_now(page);
  await expect(page.getByText("Synced 5 blocks. 25 blocks were not accepted and stay on this computer: Logs older than 60 days are not accepted.")).toBeVisible();
  expect((await server_state(host)).activity.map((a) => a.id).sort()).toEqual(ids.slice(25));
  expect(await refused_here(host)).toEqual(ids.slice(0, 25));
  await expect.poll(async () => (await host.invoke<TodaySummary>("get_today_summary", { limit: 1 })).queued).toBe(0);
  await shot("old-blocks-set-aside");
});

for (const count of [2, 30]) {
  test(`a server that takes none of ${count} blocks sets none aside, says why after a quiet run too, and gets them all once it takes them`, async ({
    page,
    host,
    shot,
  }) => {
    test.setTimeout(90_000);
    const { ids } = await store_blocks(host, count);
    await sign_in_as(page, host, EMAIL);
    await host.control("/faults", { path: UPLOAD, times: 10_000, status: 422, body: { code: "UNKNOWN_DEVICE", message: "Unknown device." } });
    const line = page.getByText("Nothing was accepted. Your activity stays queued until the server takes it; it answered: Unknown device.");

    await sync_now(page);
    await expect(line).toBeVisible();
    expect(await refused_here(host)).toEqual([]);
    expect((await host.invoke<TodaySummary>("get_today_summary", { limit: 1 })).queued).toBe(count);

    // A quiet run: the page's own first check after a load, with automatic sync on.
    const before = (await requests_seen(host, UPLOAD)).length;
    await page.evaluate(() => localStorage.setItem("kelvaratime.autoSync", "true"));
    await reload(page);
    await section_tab(page, "Settings").click();
    await expect(line).toBeVisible({ timeout: 30_000 });
    expect((await requests_seen(host, UPLOAD)).length).toBeGreaterThan(before);
    expect(await refused_here(host)).toEqual([]);
    await shot(`nothing-accepted-${count}`);

    await host.control("/faults", undefined, "DELETE");
    await sync_now(page);
    await expect(page.getByText(`Synced ${count} blocks.`, { exact: true })).toBeVisible();
    expect((await server_state(host)).activity.map((a) => a.id).sort()).toEqual(ids);
    expect((await host.invoke<TodaySummary>("get_today_summary", { limit: 1 })).queued).toBe(0);
  });
}

// An address not served (a proxy during a deploy, a moved route) says nothing
// about the blocks: the run fails in the server's words, every block queued.
for (const [status, body, words] of [
  [404, "", "Not Found"],
  [405, { code: "METHOD_NOT_ALLOWED", message: "Method not allowed." }, "Method not allowed."],
  [410, { message: "This address is gone." }, "This address is gone."],
] as const) {
  test(`a ${status} to an upload fails the run in the server's words with every block queued, and a later run sends them`, async ({
    page,
    host,
    shot,
  }) => {
    const { ids } = await store_blocks(host, 30);
    await sign_in_as(page, host, EMAIL);
    await host.control("/faults", { path: UPLOAD, times: 2, status, body });

    for (let run = 1; run <= 2; run++) {
      await sync_now(page);
      await expect(page.getByText(words, { exact: true })).toBeVisible();
      expect(await requests_seen(host, UPLOAD)).toHaveLength(run);
      expect(await refused_here(host)).toEqual([]);
      expect((await host.invoke<TodaySummary>("get_today_summary", { limit: 1 })).queued).toBe(30);
    }
    await shot(`upload-${status}-fails-the-run`);

    await sync_now(page);
    await expect(page.getByText("Synced 30 blocks.", { exact: true })).toBeVisible();
    expect((await server_state(host)).activity.map((a) => a.id).sort()).toEqual(ids);
    expect(await refused_here(host)).toEqual([]);
  });
}

test("a server that answers 404 to a random fifth of the uploads gets every good block over repeated runs; only the blocks it refuses are set aside", async ({
  page,
  host,
  shot,
}) => {
  test.setTimeout(300_000);
  const { ids } = await store_blocks(host, 150);
  // Every 50th block is refused for its title, under each status about what was sent.
  const titled = [0, 50, 100].map((i) => ids[i]!);
  const TITLE = "This window title cannot be stored.";
  await host.control("/settings", {
    refuseLogs: titled.map((id, k) => ({ id, status: [400, 409, 422][k], body: { code: "TITLE_REFUSED", message: TITLE } })),
  });
  await sign_in_as(page, host, EMAIL);
  // Seeded: the same requests meet the 404s in every run of this test.
  await host.control("/faults", { path: UPLOAD, times: 1_000_000, status: 404, body: "", chance: 0.2, seed: 49 });

  const queued = async () => (await host.invoke<TodaySummary>("get_today_summary", { limit: 1 })).queued;
  let runs = 0;
  let failed = 0;
  while ((await queued()) > 0 && runs < 120) {
    runs += 1;
    await sync_now(page);
    if (await page.getByText("Not Found", { exact: true }).isVisible()) {
      failed += 1;
      if (failed === 1) await shot("random-404s-a-failed-run");
    }
    // A good block is never set aside, whatever run a 404 cut short.
    expect((await refused_here(host)).filter((id) => !titled.includes(id))).toEqual([]);
  }
  expect(await queued()).toBe(0);
  expect(failed).toBeGreaterThan(0);
  expect((await server_state(host)).activity.map((a) => a.id).sort()).toEqual(ids.filter((id) => !titled.includes(id)));
  expect(await refused_here(host)).toEqual(titled);
  console.log(`random 404s: ${runs} runs, ${failed} cut short, ${(await requests_seen(host, UPLOAD)).length} upload requests`);
  await shot("random-404s-every-good-block-up");
});

test("a refused close is that entry's refusal, never another device's timer, and the next timer is published", async ({ page, host, shot }) => {
  await sign_in_as(page, host, EMAIL);
  const first = crypto.randomUUID();
  await host.invoke("start_timer", { id: first, projectId: null, description: "Draft" });
  await sync_now(page);
  await section_tab(page, "Timer").click();
  await expect(page.getByText("Running timer published.")).toBeVisible();

  await host.invoke("stop_timer");
  const second = crypto.randomUUID();
  await host.invoke("start_timer", { id: second, projectId: null, description: "Review" });
  await host.control("/faults", { path: `/api/v1/time-entries/${first}`, method: "PATCH", status: 404, body: "" });
  await sync_now(page);
  await section_tab(page, "Timer").click();
  const line = page.getByText(/^One entry was not accepted: Not Found/);
  await expect(line).toBeVisible();
  await expect(line).not.toHaveText(/another device|did not start on this device/);
  await shot("refused-close-reported");

  await sync_now(page);
  await section_tab(page, "Timer").click();
  await expect(page.getByText("Synced 1 entry. Running timer published.")).toBeVisible();
  const entries = (await server_state(host)).timeEntries;
  expect(entries.find((e) => e.id === first)?.endTime).not.toBeNull();
  expect(entries.find((e) => e.id === second)?.endTime).toBeNull();
});
