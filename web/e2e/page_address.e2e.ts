// The page's address in a browser: it carries a one-time code, never the
// bridge token. The tab trades the code once and keeps the token for its own
// life, so a reload keeps working, a second start's address loads its page in
// the same tab, and an address found later in the history opens nothing.
import type { Page, Response } from "@playwright/test";
import { createServer } from "node:net";
import { startHost, type Host } from "../testing/host.ts";
import { expect, open_past_first_run, test } from "./fixtures.ts";

/** Every address the browser went to or asked for, from now on. */
function seen_urls(page: Page): string[] {
  const urls: string[] = [];
  page.on("request", (request) => urls.push(request.url()));
  page.on("framenavigated", (frame) => urls.push(frame.url()));
  return urls;
}

/** Resolves with the next command the page's bridge answered with 200. */
function next_command_answered(page: Page): Promise<Response> {
  return page.waitForResponse((response) => response.url().includes("/ipc/") && response.status() === 200);
}

function free_port(): Promise<number> {
  return new Promise((done, fail) => {
    const server = createServer();
    server.once("error", fail);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address() as { port: number };
      server.close(() => done(port));
    });
  });
}

test("the page survives a reload, its used address opens nothing, and no address holds the token", async ({
  host,
  page,
  context,
  shot,
}) => {
  const urls = seen_urls(page);
  const address = host.pageUrl;
  expect(address).toMatch(/^http:\/\/127\.0\.0\.1:\d+\/\?code=[0-9a-f]{64}$/);
  await open_past_first_run(page, host);
  expect(page.url()).toBe(`${host.bridgeUrl}/`);

  const answered = next_command_answered(page);
  await page.reload();
  await answered;
  await expect(page.getByRole("navigation", { name: "Sections" })).toBeVisible();
  await shot("page-address-reloaded");

  // The tab keeps the token in its session storage; no other tab and no
  // local storage sees it.
  expect(await page.evaluate(() => Object.values(sessionStorage))).toContain(host.token);
  expect(JSON.stringify(await page.evaluate(() => ({ ...localStorage })))).not.toContain(host.token);
  const other = await context.newPage();
  await other.goto(`${host.bridgeUrl}/`);
  expect(await other.evaluate(() => JSON.stringify({ ...sessionStorage }))).not.toContain(host.token);
  await other.close();

  // The address as a browser's history would offer it again.
  const refused = await page.goto(address);
  expect(refused?.status()).toBe(403);
  await expect(page.locator("body")).toContainText("has been used already or is not valid");
  await expect(page.getByRole("navigation", { name: "Sections" })).toHaveCount(0);
  await shot("page-address-used");

  expect(urls.length).toBeGreaterThan(0);
  expect(urls.filter((url) => url.includes(host.token))).toEqual([]);
});

test("a second start's address opened in the same tab loads the new page", async ({ page }) => {
  test.setTimeout(120_000);
  const port = await free_port();
  const urls = seen_urls(page);
  const tokens: string[] = [];
  const start = async (): Promise<Host> => {
    const started = await startHost({ env: { KELVARA_BRIDGE_PORT: String(port) } });
    tokens.push(started.token);
    return started;
  };

  const first = await start();
  try {
    await open_past_first_run(page, first);
  } finally {
    await first.stop();
  }
  await page.evaluate(() => ((window as unknown as { firstLoad: boolean }).firstLoad = true));

  const second = await start();
  try {
    expect(second.bridgeUrl).toBe(first.bridgeUrl);
    const answered = next_command_answered(page);
    await page.goto(second.pageUrl);
    await answered;
    expect(await page.evaluate(() => (window as unknown as { firstLoad?: boolean }).firstLoad)).toBeUndefined();
    expect(await page.evaluate(() => Object.values(sessionStorage))).toContain(second.token);
    await expect(
      page.getByRole("button", { name: "Got it" }).or(page.getByRole("navigation", { name: "Sections" })),
    ).toBeVisible();
  } finally {
    await second.stop();
  }
  expect(urls.filter((url) => tokens.some((token) => url.includes(token)))).toEqual([]);
});

test("the page opened at localhost is answered as at 127.0.0.1", async ({ host, page, shot }) => {
  const refused: string[] = [];
  page.on("response", (response) => {
    if (response.status() === 403) refused.push(response.url());
  });
  const address = host.pageUrl.replace("http://127.0.0.1:", "http://localhost:");
  const answered = next_command_answered(page);
  await page.goto(address);
  await answered;
  const gotIt = page.getByRole("button", { name: "Got it" });
  const tabs = page.getByRole("navigation", { name: "Sections" });
  await expect(gotIt.or(tabs)).toBeVisible();
  if (await gotIt.isVisible()) await gotIt.click();
  await expect(tabs).toBeVisible();
  expect(new URL(page.url()).hostname).toBe("localhost");
  await shot("page-address-localhost");
  expect(refused).toEqual([]);
});
