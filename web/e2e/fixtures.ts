// What every browser test gets: a fresh host (the real program with the
// headless shell and the test sync server, testing/host.ts) and a way to save
// screenshots of what it checked under build/e2e-shots/, printing their paths.
import { expect, test as base, type Locator, type Page } from "@playwright/test";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { REPO_ROOT, startHost, type Host, type HostOptions } from "../testing/host";

export const SHOTS_DIR = join(REPO_ROOT, "build", "e2e-shots");

interface Fixtures {
  hostOptions: HostOptions;
  host: Host;
  shot: (name: string, page?: Page) => Promise<string>;
}

export const test = base.extend<Fixtures>({
  hostOptions: [{}, { option: true }],
  host: async ({ hostOptions }, use) => {
    const host = await startHost(hostOptions);
    try {
      await use(host);
    } finally {
      await host.stop();
    }
  },
  shot: async ({ page }, use, testInfo) => {
    mkdirSync(SHOTS_DIR, { recursive: true });
    await use(async (name, which = page) => {
      const file = join(SHOTS_DIR, `${name}.png`);
      await which.screenshot({ path: file });
      await testInfo.attach(name, { path: file, contentType: "image/png" });
      console.log(`screenshot: ${file}`);
      return file;
    });
  },
});

export { expect };

export type Section = "Today" | "Focus" | "Timer" | "Settings";

/** The tab of one section in the page's navigation. */
export function section_tab(page: Page, name: Section): Locator {
  return page.getByRole("navigation", { name: "Sections" }).getByRole("button", { name, exact: true });
}

/**
 * Opens the page at the host's address and goes past the first-run screen when
 * it shows (a fresh profile opens on it), so the tabs are there.
 */
export async function open_past_first_run(page: Page, host: Host): Promise<void> {
  await page.goto(host.pageUrl);
  const gotIt = page.getByRole("button", { name: "Got it" });
  const tabs = page.getByRole("navigation", { name: "Sections" });
  await expect(gotIt.or(tabs)).toBeVisible();
  if (await gotIt.isVisible()) await gotIt.click();
  await expect(tabs).toBeVisible();
}

