// What every browser test gets: a fresh host (the real program with the
// headless shell and the test sync server, testing/host.ts) and a way to save
// screenshots of what it checked under build/e2e-shots/, printing their paths.
import { test as base, type Page } from "@playwright/test";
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

export { expect } from "@playwright/test";
