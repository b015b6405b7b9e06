// The request frame inside the shell: requests go through the program's web
// requests to the test sync server, and page log lines reach the program's log.
import { beforeEach, expect, it } from "vitest";
import { share_host } from "../../../testing/sync_fixture";
import { eventually } from "../../../testing/wait";
import { fetch_pulse, local_date_text } from "./pulse";
import { api_url, describe_error_redacted, page_log, read_refusal, request_options, server_fetch } from "./server";
import { in_shell } from "../shell/shell";
import { SYNC_SERVER_ORIGIN } from "./sync_settings";

const host = share_host();
let token: string;

beforeEach(async () => {
  await host.control("/reset", {});
  const today = local_date_text();
  const seeded = await host.control<{ users: Array<{ token: string }> }>("/seed", {
    users: [
      {
        email: "ada@example.com",
        password: "correct horse",
        daily: [{ date: today, pulse: 71.4, total: 3600, uncategorized: 600 }],
        timeline: { [today]: [{ hour: 9, scoredSeconds: 1200, pulse: 80 }] },
      },
    ],
  });
  token = seeded.users[0].token;
});

it("runs inside the shell, reaching the sync server through the program", async () => {
  expect(in_shell()).toBe(true);
  expect(host.serverUrl).toBe(SYNC_SERVER_ORIGIN);
  const cache = await fetch_pulse({ apiUrl: `${SYNC_SERVER_ORIGIN}/`, token: ` ${token} ` });
  expect(cache).toMatchObject({ pulse: 71.4, scoredSeconds: 3000 });
  expect(cache.hourPulse[9]).toBe(80);
  const { requests } = await host.control<{ requests: Array<{ path: string; headers: Record<string, string> }> }>(
    "/requests",
  );
  expect(requests.map((r) => r.headers.authorization)).toEqual([`Bearer ${token}`, `Bearer ${token}`]);
});

it("answers a refused reply with its body, and rejects a destination the window may not reach", async () => {
  await host.control("/faults", {
    path: "/api/v1/projects",
    status: 409,
    body: { code: "TIMER_ALREADY_RUNNING", message: "Timer läuft schon." },
  });
  const reply = await server_fetch(api_url(SYNC_SERVER_ORIGIN, "/projects"), request_options("GET", token));
  expect(reply.status).toBe(409);
  expect(await read_refusal(reply)).toMatchObject({ message: "Timer läuft schon.", code: "TIMER_ALREADY_RUNNING" });

  await expect(server_fetch("https://sync.elsewhere.invalid/api/v1/projects", request_options("GET", token))).rejects.toBeTruthy();
});

it("writes page log lines to the program's log without the redacted text", async () => {
  const secret = "hunter2-password";
  page_log.warn(`sign-in transport failure base=${SYNC_SERVER_ORIGIN} err=${describe_error_redacted(new TypeError(secret))}`);
  const line = await eventually(() => {
    const found = host.log().split("\n").find((l) => l.includes("sign-in transport failure"));
    expect(found).toBeDefined();
    return found!;
  });
  expect(line).toContain("err=TypeError(<redacted:16 chars>)");
  expect(host.log()).not.toContain(secret);
});
