import { defineConfig } from "@playwright/test";

// Browser tests of the page served by the real program (e2e/fixtures.ts starts
// one per test) in Debian's chromium; Playwright never fetches a browser of its
// own. scripts/test runs them inside a private network namespace
// (scripts/with-netns), where the test sync servers take the port of the
// build's compiled-in origin one at a time: hence one worker.
export default defineConfig({
  testDir: "e2e",
  testMatch: "*.e2e.ts",
  workers: 1,
  fullyParallel: false,
  forbidOnly: !!process.env.CI,
  retries: 0,
  timeout: 60_000,
  expect: { timeout: 10_000 },
  reporter: [["list"]],
  outputDir: "../build/e2e-results",
  use: {
    browserName: "chromium",
    headless: true,
    viewport: { width: 440, height: 700 },
    launchOptions: {
      executablePath: "/usr/bin/chromium",
      args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking"],
    },
    trace: "off",
  },
});
