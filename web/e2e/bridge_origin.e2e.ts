// The program's bridge as a web page elsewhere meets it: another origin in the
// user's browser cannot drive commands, even knowing the token.
import { expect, test } from "./fixtures.ts";

test("a page of another origin cannot call the bridge", async ({ host, page }) => {
  await page.goto(`${host.serverUrl}/__control/clock`);
  const outcome = await page.evaluate(
    async ({ url, token }) => {
      try {
        const response = await fetch(`${url}/ipc/stop_tracking`, {
          method: "POST",
          headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
          body: "{}",
        });
        return `status ${response.status}`;
      } catch (error) {
        return `refused: ${(error as Error).message}`;
      }
    },
    { url: host.bridgeUrl, token: host.token },
  );
  expect(outcome).toMatch(/^(refused|status 403)/);
  expect(await host.invoke("get_tracking_status")).toBe(true);
});
