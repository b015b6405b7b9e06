// @vitest-environment node
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { set_transport } from "../native/bridge";
import {
  api_base,
  api_url,
  describe_error_redacted,
  is_session_expired,
  page_log,
  read_refusal,
  redact_log_text,
  refusal_of,
  request_options,
  server_fetch,
  session_error_from_body,
} from "./server";
import { start_test_sync_server, type TestSyncServer } from "../../../testing/test_sync_server.mjs";

let server: TestSyncServer;
beforeAll(async () => {
  server = await start_test_sync_server();
});
afterAll(() => server.close());
beforeEach(() => server.control("/reset", {}));
afterEach(() => set_transport(undefined));

describe("requests outside the shell, against the test sync server", () => {
  it("send the trimmed bearer token, the JSON body without absent keys, and one kept slash of two", async () => {
    const base = api_base(`  ${server.url}// `);
    const url = api_url(base, "/devices/register");
    expect(url).toBe(`${server.url}//api/v1/devices/register`);
    await server_fetch(url, request_options("POST", "  tok  ", { name: "Desk", os: undefined, timezone: "UTC" }));
    const { requests } = await server.control("/requests");
    expect(requests).toHaveLength(1);
    expect(requests[0].method).toBe("POST");
    expect(requests[0].headers.authorization).toBe("Bearer tok");
    expect(requests[0].headers["content-type"]).toBe("application/json");
    expect(requests[0].body).toBe('{"name":"Desk","timezone":"UTC"}');
  });

  it("send neither content type nor authorization when there is no body and no token", async () => {
    await server_fetch(api_url(api_base(server.url), "/stats/daily", "from=2026-01-01&to=2026-01-01"), request_options("GET", null));
    const { requests } = await server.control("/requests");
    expect(requests[0].path).toBe("/api/v1/stats/daily?from=2026-01-01&to=2026-01-01");
    expect(requests[0].headers.authorization).toBeUndefined();
    expect(requests[0].headers["content-type"]).toBeUndefined();
  });

  it("answer a refused reply, and read its message and code", async () => {
    await server.control("/faults", { path: "/api/v1/projects", status: 409, body: { code: "TIMER_ALREADY_RUNNING", message: "Busy." } });
    const reply = await server_fetch(api_url(server.url, "/projects"), request_options("GET", "t"));
    expect(reply.status).toBe(409);
    expect(await read_refusal(reply)).toMatchObject({ message: "Busy.", code: "TIMER_ALREADY_RUNNING" });
  });

  it("reject a request that cannot be carried out", async () => {
    await server.control("/faults", { path: "/api/v1/projects", drop: true });
    await expect(server_fetch(api_url(server.url, "/projects"), request_options("GET", "t"))).rejects.toBeTruthy();
  });
});

describe("the refusal reader", () => {
  it.each([
    ["the message of a JSON body", 400, "Bad Request", '{"code":"VALIDATION","message":"Name is required."}', "Name is required.", "VALIDATION"],
    ["the whole body of JSON without message", 404, "Not Found", '{"code":"NOT_FOUND"}', '{"code":"NOT_FOUND"}', "NOT_FOUND"],
    ["the body when the message is empty", 400, "x", '{"message":""}', '{"message":""}', null],
    ["a plain-text body", 500, "Internal Server Error", "<html>oops</html>", "<html>oops</html>", null],
    ["the status text of an empty body", 503, "Service Unavailable", "", "Service Unavailable", null],
    ["the status of an empty body without status text", 502, "", "", "Request failed (502).", null],
    ["no code for a null code", 409, "", '{"code":null,"message":"m"}', "m", null],
    ["an empty text code kept as one", 409, "", '{"code":"","message":"m"}', "m", ""],
  ])("gives %s", (_, status, statusText, body, message, code) => {
    expect(refusal_of(status, statusText, body)).toEqual({ message, code, body });
  });
});

describe("session_error_from_body", () => {
  it.each([
    ['{"code":"TOKEN_EXPIRED","message":"x"}', "expired", "Your session has expired. Sign in again to resume syncing — nothing recorded on this computer has been lost."],
    ['{"code":"TOKEN_REVOKED"}', "revoked", "This session was signed out from elsewhere. Sign in again to resume syncing."],
    ['{"code":"token_expired"}', "rejected", "The server rejected this device's sign-in. Sign in again to resume syncing."],
    ['{"message":" Device blocked "}', "rejected", "The server rejected this device's sign-in:  Device blocked "],
    ['{"message":"   "}', "rejected", "The server rejected this device's sign-in. Sign in again to resume syncing."],
    ["", "rejected", "The server rejected this device's sign-in. Sign in again to resume syncing."],
    ["<html>401</html>", "rejected", "The server rejected this device's sign-in. Sign in again to resume syncing."],
  ])("%s gives %s", (body, reason, message) => {
    const error = session_error_from_body(body);
    expect([error.name, error.reason, error.message]).toEqual(["SessionExpiredError", reason, message]);
    expect(is_session_expired(error)).toBe(true);
  });

  it("tells other errors apart", () => {
    expect(is_session_expired(new Error("x"))).toBe(false);
    expect(is_session_expired("TOKEN_EXPIRED")).toBe(false);
  });
});

describe("redaction", () => {
  it.each([
    [undefined, "<empty>"],
    ["   ", "<empty>"],
    ["  hello ", "<redacted:5 chars>"],
    ["😀", "<redacted:1 chars>"],
  ])("of %j is %s", (text, expected) => {
    expect(redact_log_text(text)).toBe(expected);
  });

  it.each([
    [new TypeError("fetch failed"), "TypeError(<redacted:12 chars>)"],
    [session_error_from_body(""), "SessionExpiredError(<redacted:75 chars>)"],
    ["boom", "unknown(<redacted:4 chars>)"],
    [null, "unknown(<redacted:4 chars>)"],
    [Object.create(null), "unknown(<empty>)"],
  ])("describes %s without its text", (error, expected) => {
    expect(describe_error_redacted(error)).toBe(expected);
  });
});

describe("page_log", () => {
  it("writes nothing outside the shell", () => {
    set_transport(null);
    expect(() => page_log.info("x")).not.toThrow();
  });

  it("hands records to the shell's log at their level, without waiting and ignoring its failure", async () => {
    const sent: unknown[] = [];
    set_transport({
      invoke: (command, args) => {
        sent.push([command, args]);
        return Promise.reject("log is gone");
      },
      listen: async () => () => {},
    });
    expect(page_log.info("a")).toBeUndefined();
    page_log.warn("b");
    page_log.error("c");
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(sent).toEqual([
      ["plugin:log|log", { level: 3, message: "a" }],
      ["plugin:log|log", { level: 4, message: "b" }],
      ["plugin:log|log", { level: 5, message: "c" }],
    ]);
  });
});
