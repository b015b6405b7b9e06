// The first-run screen against the real program: shown on a fresh profile with
// the facts and permissions the program reports, and never again after "Got it".
import { expect, test } from "./fixtures";

test("a fresh profile opens on the first-run screen, and never again after Got it", async ({ page, host, shot }) => {
  await page.goto(host.pageUrl);
  await expect(page.getByRole("heading", { level: 1 })).toHaveText(/then we're quiet$/);
  // The facts come from the program: the first names the database's path.
  const facts = page.locator(".facts__text");
  await expect(facts.first()).toContainText(host.home);
  await expect(page.locator(".perm").first()).toBeVisible();
  await shot("first-run");
  // The hero band's lines have colours of their own, not a faded white.
  for (const [line, colour] of [
    [".firstrun__eyebrow", "rgb(142, 142, 136)"],
    [".firstrun__lede", "rgb(201, 201, 196)"],
  ] as const) {
    await expect(page.locator(line)).toHaveCSS("color", colour);
    await expect(page.locator(line)).toHaveCSS("opacity", "1");
  }

  await page.getByRole("button", { name: "Got it" }).click();
  const tabs = page.getByRole("navigation", { name: "Sections" });
  await expect(tabs).toBeVisible();

  await page.goto("about:blank");
  await page.goto(host.pageUrl);
  await expect(tabs).toBeVisible();
  await expect(page.getByRole("button", { name: "Got it" })).toHaveCount(0);
});
