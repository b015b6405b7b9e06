import { afterEach, expect, it } from "vitest";
import { set_transport, type EventHandler } from "../native/bridge";
import { listen_deep_link, listen_tray_command, shell_fetch } from "./shell";

afterEach(() => set_transport(undefined));

it("carries a request through the shell's web requests and decodes the body as UTF-8", async () => {
  const calls: Array<[string, unknown]> = [];
  const body = [...new TextEncoder().encode('{"message":"Grüße 😀"}')];
  set_transport({
    invoke: async (command, args) => {
      calls.push([command, args]);
      if (command === "plugin:http|fetch") return 7;
      if (command === "plugin:http|fetch_send") return { status: 409, statusText: "Conflict", url: "u", headers: [], rid: 7 };
      if (command === "plugin:http|fetch_read_body") return body;
      throw `unexpected ${command}`;
    },
    listen: async () => () => {},
  });
  const reply = await shell_fetch("https://sync.example/api/v1/x", {
    method: "POST",
    headers: { Authorization: "Bearer t", "Content-Type": "application/json" },
    body: '{"a":1}',
  });
  expect([reply.status, reply.statusText]).toEqual([409, "Conflict"]);
  expect(await reply.json()).toEqual({ message: "Grüße 😀" });
  expect(calls[0]).toEqual([
    "plugin:http|fetch",
    {
      clientConfig: {
        method: "POST",
        url: "https://sync.example/api/v1/x",
        headers: [
          ["Authorization", "Bearer t"],
          ["Content-Type", "application/json"],
        ],
        data: '{"a":1}',
      },
    },
  ]);
});

it("passes on only the tray commands and deep links the page knows", async () => {
  const handlers = new Map<string, EventHandler>();
  set_transport({
    invoke: async () => null,
    listen: async (event, handler) => {
      handlers.set(event, handler);
      return () => {};
    },
  });
  const commands: unknown[] = [];
  const links: unknown[] = [];
  await listen_tray_command((c) => commands.push(c));
  await listen_deep_link((a) => links.push(a));
  for (const payload of ["focus", "tracking-changed", "quit", 1, null]) handlers.get("tray://command")!(payload);
  for (const payload of [
    { kind: "startFocus", minutes: 45 },
    { kind: "startFocus", minutes: 0 },
    { kind: "startFocus", minutes: 2.5 },
    { kind: "openPrivacy" },
    { kind: "show" },
    { kind: "other" },
    "show",
  ]) {
    handlers.get("deep-link://action")!(payload);
  }
  expect(commands).toEqual(["focus", "tracking-changed"]);
  expect(links).toEqual([{ kind: "startFocus", minutes: 45 }, { kind: "openPrivacy" }, { kind: "show" }]);
});
