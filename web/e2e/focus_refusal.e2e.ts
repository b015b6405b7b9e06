// A focus session published while it ran, ended here since, whose stop the
// server refuses: in Chromium against the real program and the test sync
// server. The session is this device's own, so no text speaks of another
// device, and the next session goes up once the stop does.
import type { Host } from "../testing/host";
import { expect, section_tab, test } from "./fixtures";
import { PASSWORD, sign_in_as, sync_now } from "./session_helpers";

const EMAIL = "ann@example.org";

interface ServerSession {
  id: string;
  endedAt: string | null;
}

async function server_sessions(host: Host): Promise<ServerSession[]> {
  const state = await host.control<{ users: Array<{ focusSessions: ServerSession[] }> }>(`/state?email=${encodeURIComponent(EMAIL)}`);
  return state.users[0]!.focusSessions;
}

test.beforeEach(async ({ host }) => {
  await host.invoke("stop_tracking");
  await host.control("/seed", { users: [{ email: EMAIL, password: PASSWORD, name: "Ann Lee" }] });
});

test("a refused focus stop is this device's own: no other device is named, and the next session is published once the stop goes through", async ({
  page,
  host,
  shot,
}) => {
  await sign_in_as(page, host, EMAIL);
  const focus = section_tab(page, "Focus");
  await focus.click();
  await page.getByRole("button", { name: "Start focus" }).click();
  await expect(page.getByRole("button", { name: "End focus" })).toBeVisible();
  await sync_now(page);
  await focus.click();
  await expect(page.getByText("Running focus session published.")).toBeVisible();
  const [first] = await server_sessions(host);

  await page.getByRole("button", { name: "End focus" }).click();
  await page.getByRole("button", { name: "Start focus" }).click();
  await expect(page.getByRole("button", { name: "End focus" })).toBeVisible();
  await host.control("/faults", { path: "/api/v1/focus/stop", status: 404, body: "", times: 1 });
  await sync_now(page);
  await focus.click();
  const line = page.getByText(/^One session was not accepted: Not Found/);
  await expect(line).toBeVisible();
  await expect(line).not.toHaveText(/another device|did not start on this device/);
  await expect(page.getByText(/another device|did not start on this device/)).toHaveCount(0);
  await shot("focus-stop-refused-light");
  // The page takes up the system's dark preference when Settings shows its theme choice.
  await page.emulateMedia({ colorScheme: "dark" });
  await section_tab(page, "Settings").click();
  await expect(page.locator("html")).toHaveClass(/\bdark\b/);
  await focus.click();
  await expect(line).toBeVisible();
  await shot("focus-stop-refused-dark");

  await sync_now(page);
  await focus.click();
  await expect(page.getByText("Synced 1 focus session. Running focus session published.")).toBeVisible();
  const sessions = await server_sessions(host);
  expect(sessions).toHaveLength(2);
  expect(sessions.find((s) => s.id === first!.id)?.endedAt).not.toBeNull();
  expect(sessions.find((s) => s.id !== first!.id)?.endedAt).toBeNull();
  const running = await host.invoke<{ session: { id: string } | null }>("get_focus_state");
  expect(sessions.find((s) => s.endedAt === null)?.id).toBe(running.session?.id);
});
