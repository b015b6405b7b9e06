// A server that refuses part of what this device sends, in Chromium against the
// real program and the test sync server: one activity block it will not take,
// and the close of a timer that was published while it ran.
import type { TodaySummary } from "../src/lib/native/records";
import type { Host } from "../testing/host";
import { insert_blocks, requests_seen, run_sql } from "../testing/sync_helpers";
import { expect, section_tab, test } from "./fixtures";
import { PASSWORD, sign_in_as, sync_now } from "./session_helpers";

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
