// How long the activity upload takes against the release program and the test
// sync server on loopback. Run by hand after the release build:
//
//   scripts/with-netns bash -c 'cd web && npx vitest run --config bench/vitest.config.ts'
//
// It prints, for one page of 2,000 blocks, the median over several pages of the
// listing alone (the floor), the privacy match, the request body, the marking,
// and their sum without the server's part, as elapsed time and as the processor
// time the program and the page spent (on a busy machine the elapsed time also
// counts the waits for a processor); then the time of one run that sends a
// backlog of 100,000 blocks in 50 pages.
import { readdirSync, readFileSync } from "node:fs";
import { expect, it } from "vitest";
import { block_marks, insert_backlog, reset_server, run_sql, seed_user, server_device, settings_for, share_host } from "../testing/sync_fixture";
import { sync_activity, split_page, upload_body } from "../src/lib/sync/activity_sync";
import { commands } from "../src/lib/native/commands";
import { api_url, request_options, server_fetch } from "../src/lib/sync/server";
import { PAGE_SIZE } from "../src/lib/sync/sync_settings";
import type { SyncSettings } from "../src/lib/sync/sync_settings";

const PAGES_MEASURED = 15;
const RULES = Array.from({ length: 20 }, (_, i) => ({
  id: `r${i}`,
  ruleType: i % 2 === 0 ? "app" : "domain",
  matchValue: i % 2 === 0 ? `Secret tool ${i}` : `www.private-${i}.example`,
  mode: i % 3 === 0 ? "never_record" : "never_sync",
}));

let settings: SyncSettings;

const host = share_host(async (h) => {
  await h.invoke("stop_tracking");
  await reset_server(h);
  const user = await seed_user(h, { rules: RULES });
  settings = settings_for(h, user.token, await server_device(h, user.token));
  await commands.refresh_privacy_rules({ apiUrl: settings.apiUrl, token: settings.token });
});

// The program's process: the one whose HOME is the host's.
function program_pid(): number {
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const cmd = readFileSync(`/proc/${name}/cmdline`, "latin1").split("\0")[0]!;
      const env = readFileSync(`/proc/${name}/environ`, "latin1").split("\0");
      if (cmd.endsWith("/kelvara-time") && env.includes(`HOME=${host.home}`)) return Number(name);
    } catch {
      // gone, or not ours to read
    }
  }
  throw new Error("the program's process was not found");
}

// Processor time of a process so far (user and system), in ms.
function process_cpu_ms(pid: number): number {
  const fields = readFileSync(`/proc/${pid}/stat`, "latin1").split(") ")[1]!.split(" ");
  return ((Number(fields[11]) + Number(fields[12])) * 1000) / 100; // clock ticks of 10 ms
}

const page_cpu_ms = () => {
  const { user, system } = process.cpuUsage();
  return (user + system) / 1000;
};

const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)]!;
const ms = (value: number) => `${value.toFixed(1)} ms`;

it("one page of 2,000 blocks", async () => {
  const rules = await commands.get_privacy_rules();
  const url = api_url(settings.apiUrl, "/activity/sync");
  const list: number[] = [];
  const match: number[] = [];
  const body: number[] = [];
  const mark: number[] = [];
  const server: number[] = [];
  const pid = program_pid();
  let programCpu = 0;
  let pageCpu = 0;
  const cpu_around = async <T>(work: () => Promise<T> | T): Promise<T> => {
    const p0 = process_cpu_ms(pid);
    const c0 = page_cpu_ms();
    const result = await work();
    programCpu += process_cpu_ms(pid) - p0;
    pageCpu += page_cpu_ms() - c0;
    return result;
  };
  for (let page = 0; page < PAGES_MEASURED; page++) {
    await run_sql(host, "DELETE FROM activity_blocks;");
    await insert_backlog(host, PAGE_SIZE, `2026-01-${String(page + 1).padStart(2, "0")}T08:00:00`);
    // The rows written here for the measurement would otherwise be checkpointed
    // by the program's next commit: a cost of this set-up, not of the upload.
    await run_sql(host, "PRAGMA wal_checkpoint(TRUNCATE);");

    let t = performance.now();
    const blocks = await cpu_around(() => commands.list_unsynced_activity({ limit: PAGE_SIZE }));
    list.push(performance.now() - t);

    t = performance.now();
    const { send } = await cpu_around(() => split_page(rules, blocks));
    match.push(performance.now() - t);

    t = performance.now();
    const request = await cpu_around(() => request_options("POST", settings.token, upload_body(settings.deviceId, send)));
    body.push(performance.now() - t);

    t = performance.now();
    const reply = await server_fetch(url, request);
    await reply.text();
    server.push(performance.now() - t);
    expect(reply.status).toBe(200);

    t = performance.now();
    await cpu_around(() => commands.mark_activity_synced({ ids: send.map((b) => b.id) }));
    mark.push(performance.now() - t);
    expect(send).toHaveLength(PAGE_SIZE);
  }
  const total = list.map((v, i) => v + match[i]! + body[i]! + mark[i]!);
  console.log(
    [
      `one page of ${PAGE_SIZE} blocks, median of ${PAGES_MEASURED} pages:`,
      `  list_unsynced_activity (floor) ${ms(median(list))}`,
      `  privacy match (${rules.length} rules) ${ms(median(match))}`,
      `  request body ${ms(median(body))}`,
      `  mark_activity_synced ${ms(median(mark))}`,
      `  together, without the server ${ms(median(total))} (target 50 ms)`,
      `  processor time per page: the program ${ms(programCpu / PAGES_MEASURED)}, the page ${ms(pageCpu / PAGES_MEASURED)}`,
      `  the request to the server, for comparison ${ms(median(server))}`,
    ].join("\n"),
  );
});

it("a backlog of 100,000 blocks in one run", async () => {
  await run_sql(host, "DELETE FROM activity_blocks;");
  await insert_backlog(host, 50 * PAGE_SIZE);
  const t = performance.now();
  const result = await sync_activity(settings);
  const took = performance.now() - t;
  expect(result.uploaded).toBe(50 * PAGE_SIZE);
  expect(await block_marks(host)).toMatchObject({ synced: 50 * PAGE_SIZE, open: 0 });
  console.log(`a backlog of ${50 * PAGE_SIZE} blocks in one run of 50 pages: ${(took / 1000).toFixed(2)} s (target 10 s)`);
});
