// Updates end to end, in Chromium against the real program: the update test's
// variant of the program (release build folder) checks a loopback HTTPS feed,
// and an update signed with the build's throwaway key is downloaded with
// progress, verified, put in place of the program and started.
//
// The program runs from a copy in a temporary folder, so the install replaces
// the copy; it trusts the feed's certificate through a private mount
// namespace (HostOptions.trustedCa). The feed takes the port compiled into
// the programs: the tests run inside scripts/with-netns.
import type { Page } from "@playwright/test";
import { execFileSync } from "node:child_process";
import { chmodSync, copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { ActivityBlock } from "../src/lib/native/records";
import {
  make_test_tls,
  sign_update,
  startUpdateFeed,
  update_test_build,
  type TestTls,
  type UpdateFeed,
  type UpdateTestBuild,
} from "../testing/update_feed";
import { eventually } from "../testing/wait";
import { expect, open_past_first_run, section_tab, test } from "./fixtures";

const build = update_test_build();

function can_make_mount_namespace(): boolean {
  try {
    execFileSync("unshare", ["--mount", "--", "true"], { stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
}

test.skip(process.env.KELVARA_PRIVATE_NET !== "1", "the feed takes a fixed loopback port: run inside scripts/with-netns");
test.skip(!can_make_mount_namespace(), "no private mount namespace can be made here for the feed's certificate");

interface Setup {
  build: UpdateTestBuild;
  tls: TestTls;
  feed: UpdateFeed;
  /** The copy of the update test's current program that the host runs. */
  program: string;
  dir: string;
}

const it = test.extend<{ setup: Setup }>({
  setup: async ({}, use) => {
    if (!build) throw new Error("the release build has no update test programs: build the release preset");
    const dir = mkdtempSync(join(tmpdir(), "kelvara-update-"));
    try {
      const tls = make_test_tls(dir);
      mkdirSync(join(dir, "bin"));
      const program = join(dir, "bin", "kelvara-time");
      copyFileSync(build.current.program, program);
      chmodSync(program, 0o755);
      const feed = await startUpdateFeed(build.feed, tls);
      try {
        await use({ build, tls, feed, program, dir });
      } finally {
        await feed.close();
      }
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  },
  hostOptions: async ({ setup }, use) => {
    await use({ program: setup.program, trustedCa: setup.tls.caFile });
  },
});

async function check_now(page: Page) {
  await section_tab(page, "Settings").click();
  await page.getByRole("button", { name: "Check now" }).click();
}

/** The next program, signed for `signedVersion`, offered as `version`. */
function offer_next(setup: Setup, version: string, signedVersion = version) {
  const file = join(setup.dir, `kelvara-time-${signedVersion}`);
  copyFileSync(setup.build.next.program, file);
  setup.feed.offer({ version, file, signature: sign_update(setup.build, file, signedVersion) });
}

function blocks_titled(blocks: ActivityBlock[], title: string): ActivityBlock[] {
  return blocks.filter((b) => b.windowTitle.includes(title));
}

it("Check now in Settings is answered by the feed, and an old release offered as new is refused", async ({
  page,
  host,
  setup,
  shot,
}) => {
  const { build: b, feed } = setup;
  await open_past_first_run(page, host);

  feed.offer(null);
  await check_now(page);
  await expect(page.getByText("Could not reach the update server. Retrying in the background.")).toBeVisible();

  offer_next(setup, b.current.version);
  await check_now(page);
  await expect(page.getByText("This build is up to date.")).toBeVisible();

  // The next program's signature names its own version; the current one's, offered as newer, names the old.
  const old = join(setup.dir, "old-release");
  copyFileSync(b.current.program, old);
  feed.offer({ version: b.next.version, file: old, signature: sign_update(b, old, b.current.version) });
  await check_now(page);
  await expect(page.getByText(`Version ${b.next.version} is available.`)).toBeVisible();
  const install = page.getByRole("button", { name: `Update to ${b.next.version}` });
  await expect(install).toBeVisible();
  await shot("update-available");

  await install.click();
  const refusal = `Update failed: the update's signature is for version ${b.current.version}, not for the offered version ${b.next.version}`;
  // In the footer and in the Settings row.
  await expect(page.getByText(refusal, { exact: true })).toHaveCount(2);
  await shot("update-refused");
  // Refused before a byte was fetched, and the program is as it was.
  expect(feed.requests().filter((path) => path.startsWith("/updates/kelvara-time-"))).toEqual([]);
  expect(readFileSync(setup.program).equals(readFileSync(b.current.program))).toBe(true);
});

it("an update is downloaded with progress, verified, installed, and the program restarts into it, the open block written once", async ({
  page,
  host,
  setup,
  shot,
}) => {
  test.setTimeout(120_000);
  const b = setup.build;
  const title = "Quarterly report";
  await host.openWindow(title);
  await eventually(async () => {
    const current = await host.invoke<{ windowTitle: string } | null>("get_current_window");
    expect(current?.windowTitle ?? "").toContain(title);
  });

  await open_past_first_run(page, host);
  offer_next(setup, b.next.version);
  await check_now(page);
  const install = page.getByRole("button", { name: `Update to ${b.next.version}` });
  await expect(install).toBeVisible();

  // Every text the footer shows from here on.
  await page.evaluate(() => {
    const footer = document.querySelector(".panel__footer-text")!;
    const seen: string[] = [];
    (window as unknown as { footerTexts: string[] }).footerTexts = seen;
    new MutationObserver(() => {
      const text = footer.textContent ?? "";
      if (seen[seen.length - 1] !== text) seen.push(text);
    }).observe(footer, { childList: true, characterData: true, subtree: true });
  });
  const unsynced = () => host.invoke<ActivityBlock[]>("list_unsynced_activity", { limit: 500 });
  expect(blocks_titled(await unsynced(), title)).toEqual([]);
  const pressedAt = Date.now();
  await install.click();
  await expect(page.locator(".panel__footer-text")).toHaveText(/^Downloading update… \d+%$/);
  await shot("update-downloading");
  await expect(page.locator(".panel__footer-text")).toHaveText("Update installed — restarting…", { timeout: 30_000 });
  await shot("update-restarting");

  await host.reconnect();
  const texts = await page.evaluate(() => (window as unknown as { footerTexts: string[] }).footerTexts);
  const percents = texts.flatMap((t) => /^Downloading update… (\d+)%$/.exec(t)?.slice(1).map(Number) ?? []);
  expect(texts[0]).toBe("Downloading update…");
  expect(percents.length).toBeGreaterThan(2);
  expect(percents).toEqual([...percents].sort((x, y) => x - y));
  expect(percents[percents.length - 1]).toBe(100);
  expect(texts[texts.length - 1]).toBe("Update installed — restarting…");

  // The copy is now the new program, and what runs is that version.
  expect(readFileSync(setup.program).equals(readFileSync(b.next.program))).toBe(true);
  offer_next(setup, "9.0.0", "9.0.0");
  const offer = await host.invoke<{ currentVersion: string; version: string } | null>("plugin:updater|check");
  expect(offer).toMatchObject({ currentVersion: b.next.version, version: "9.0.0" });

  // The block open while the update ran was written once, when the old program ended.
  const written = blocks_titled(await unsynced(), title);
  expect(written).toHaveLength(1);
  expect(Date.parse(written[0]!.startTime)).toBeLessThan(pressedAt);
  expect(Date.parse(written[0]!.endTime)).toBeGreaterThanOrEqual(pressedAt - 1000);

  await open_past_first_run(page, host);
  await shot("update-restarted");
});
