import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { start_test_sync_server, type TestSyncServer } from "../../../testing/test_sync_server.mjs";
import {
  account_initials,
  end_session_on_server,
  fetch_account,
  greeting_line,
  read_token_expiry,
  sign_in_error_text,
  token_needs_renewal,
  validate_credentials,
  type Account,
} from "./account";
import type { SessionEnd, SyncSettings } from "./sync_settings";

function token_with(payload: string): string {
  const segment = btoa(payload).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
  return `eyJhbGciOiJIUzI1NiJ9.${segment}.sig`;
}

describe("validate_credentials", () => {
  it.each([
    ["   ", "secret", "sign-in", "Enter the email address you use for Kelvara Time."],
    ["ann@example", "secret", "sign-in", "That does not look like an email address."],
    ["ann smith@example.org", "secret", "sign-in", "That does not look like an email address."],
    ["ann@@example.org", "secret", "sign-in", "That does not look like an email address."],
    ["a@b@example.org", "secret", "sign-in", "That does not look like an email address."],
    ["@example.org", "secret", "sign-in", "That does not look like an email address."],
    ["ann@example.", "secret", "sign-in", "That does not look like an email address."],
    [" ann@example.org ", "", "sign-in", "Enter your password."],
    ["ann@example.org", "7 chars", "sign-up", "Passwords need at least 8 characters. Yours has 7."],
    ["ann@example.org", "7 chars", "sign-in", null],
    ["ann@example.org", "        ", "sign-up", null],
    ["ann@mail.example.org", "😀😀😀😀", "sign-up", null], // UTF-16 units: four faces count 8
  ] as const)("%j / %j in %s: %j", (email, password, mode, problem) => {
    expect(validate_credentials(email, password, mode)).toBe(problem);
  });
});

describe("sign_in_error_text", () => {
  const base = "https://sync.example";
  it.each([
    [401, '{"message":"bad"}', "sign-in", "That email and password do not match. Check both, or create an account."],
    [403, "", "sign-up", "That email and password do not match. Check both, or create an account."],
    [409, "", "sign-up", "There is already an account with that email. Sign in instead."],
    [422, '{"message":"Use a real address."}', "sign-up", "Use a real address."],
    [400, "", "sign-up", "Check the email address and use at least 8 characters."],
    [400, '{"message":""}', "sign-in", "Check the email address and try again."],
    [422, '{"message":5}', "sign-in", "Check the email address and try again."],
    [404, "<html>", "sign-in", "https://sync.example answered, but has no Kelvara Time API at /api/v1. Check the server address."],
    [503, '{"message":"down"}', "sign-in", "The server had a problem. Nothing on this device changed — try again in a moment."],
    [418, "", "sign-in", "Sign in failed (418)."],
    [429, '{"message":"Slow down."}', "sign-in", "Slow down."],
  ])("%d with %j (%s)", (status, body, mode, text) => {
    expect(sign_in_error_text(status, body, mode, base)).toBe(text);
  });
});

describe("token expiry and renewal", () => {
  const now = Date.parse("2026-03-01T12:00:00Z");
  const exp = (ms: number) => token_with(JSON.stringify({ exp: ms / 1000 }));

  it.each([
    ["no second segment", "opaque", null],
    ["an empty second segment", "a..c", null],
    ["a payload that is not JSON", token_with("not json"), null],
    ["a string exp", token_with('{"exp":"1700000000"}'), null],
    ["an exp beyond a finite number", token_with('{"exp":1e400}'), null],
    ["a payload that is a list", token_with("[1]"), null],
    ["a segment of 4k+1 characters", "a.abcde.c", null],
    ["a readable exp", token_with('{"sub":"u","exp":1772366400}'), 1772366400],
  ])("%s gives %j", (_, token, expiry) => {
    expect(read_token_expiry(token)).toBe(expiry);
  });

  it.each([
    ["expiring in exactly 24 hours", exp(now + 86_400_000), true],
    ["expiring 24 hours and 1 ms from now", exp(now + 86_400_001), false],
    ["expired yesterday", exp(now - 86_400_000), true],
    ["unreadable", "opaque.token", false],
    ["blank", "   ", false],
  ])("a token %s is renewed: %s", (_, token, renew) => {
    expect(token_needs_renewal(token, now)).toBe(renew);
  });
});

describe("greeting_line", () => {
  const at = (h: number, m: number) => new Date(2026, 2, 1, h, m);
  it.each([
    [{ name: "Ann", email: "a@b.c", timezone: "UTC" }, at(11, 59), "Good morning, Ann."],
    [{ name: "Ann", email: "a@b.c", timezone: "UTC" }, at(12, 0), "Good afternoon, Ann."],
    [{ name: "Ann", email: "a@b.c", timezone: "UTC" }, at(18, 0), "Good evening, Ann."],
    [{ name: "", email: "a@b.c", timezone: "UTC" }, at(20, 0), "Good evening."],
    [null, at(9, 0), "Good morning."],
  ])("%j at %s", (account, when, text) => {
    expect(greeting_line(account as Account | null, when)).toBe(text);
  });
});

describe("account_initials", () => {
  const a = (name: string | null, email: string): Account => ({ name, email, timezone: "UTC" });
  it.each([
    [null, "?"],
    [a("Ann", "x@y.z"), "AN"],
    [a("ann marie smith", "x@y.z"), "AS"],
    [a("Ann 42", "x@y.z"), "A"],
    [a("42 Ann", "bob.lee@y.z"), "BL"], // the first word holds no letter: the e-mail speaks
    [a(null, "ann_marie-lee@y.z"), "AL"],
    [a("", "jo@y.z"), "JO"],
    [a("  ", "12@y.z"), "?"],
    [a("ßig", "x@y.z"), "SSI"], // full upper-casing: one letter may become two
    [a("Émile Zola", "x@y.z"), "ÉZ"],
  ])("%j gives %j", (account, initials) => {
    expect(account_initials(account)).toBe(initials);
  });
});

// A token the page is about to drop leaves only once the server has said its
// session is over: a session still open on the server must never count as ended.
describe("end_session_on_server, against the test sync server", () => {
  let server: TestSyncServer;
  beforeAll(async () => {
    server = await start_test_sync_server();
  });
  afterAll(() => server.close());
  beforeEach(() => server.control("/reset", {}));

  const settings = (token: string): SyncSettings => ({ apiUrl: server.url, token, deviceId: "", deviceName: "", timezone: "" });
  const logout_fault = (fault: object) => server.control("/faults", { path: "/api/v1/auth/logout", ...fault });

  // Each case prepares the server for a fresh token; the last column is whether
  // the server still takes the token afterwards (the 2xx and the 401s and 403s
  // of faults are stand-in replies).
  it.each<[string, (token: string) => Promise<unknown>, SessionEnd, boolean]>([
    ["an open session is ended", async () => {}, "ended", false],
    ["a session signed out before is over", (token) => server.control("/revoke", { token }), "ended", false],
    ["a session that expired is over", () => server.control("/clock", { advanceSeconds: 31 * 86400 }), "ended", false],
    ["a 2xx that says nothing was revoked is an answer", () => logout_fault({ status: 200, body: { revoked: false } }), "ended", true],
    ["a 401 without a code: the server no longer knows the token", () => logout_fault({ status: 401, body: { message: "Unknown session." } }), "ended", true],
    ["a 401 without a body", () => logout_fault({ status: 401, body: "" }), "ended", true],
    ["a 403 with a code", () => logout_fault({ status: 403, body: { code: "TOKEN_REVOKED" } }), "ended", true],
    ["a 403 of a closed account", () => logout_fault({ status: 403, body: { message: "This account was closed." } }), "ended", true],
    ["a 500 is no answer that it ended", () => logout_fault({ status: 500, body: "" }), "not-ended", true],
    ["a proxy's 404 is no answer that it ended", () => logout_fault({ status: 404, body: "Not Found" }), "not-ended", true],
    ["a dropped connection is no answer", () => logout_fault({ drop: true }), "unreachable", true],
  ])("%s", async (_, before, ended, open) => {
    const [user] = (await server.control("/seed", { users: [{ email: "ann@example.org", password: "correct horse" }] })).users;
    const token: string = user.token;
    await before(token);
    expect(await end_session_on_server(settings(token))).toBe(ended);
    expect((await fetch_account(settings(token))) !== null).toBe(open);
  });

  // A keyring that will not let go of an ended token has its load tried every
  // few seconds; the server hears of that token once.
  it("a token once ended is not sent again; one not ended is asked about again", async () => {
    const [user] = (await server.control("/seed", { users: [{ email: "ann@example.org", password: "correct horse" }] })).users;
    const other = (await server.control("/token", { email: "ann@example.org" })).token as string;
    await logout_fault({ status: 500, body: "" });
    expect(await end_session_on_server(settings(other))).toBe("not-ended");
    for (let i = 0; i < 3; i++) expect(await end_session_on_server(settings(user.token))).toBe("ended");
    expect(await end_session_on_server(settings(` ${user.token} `))).toBe("ended");
    expect(await end_session_on_server(settings(other))).toBe("ended");
    const logouts = ((await server.control("/requests")).requests as Array<{ path: string; headers: Record<string, string> }>)
      .filter((seen) => seen.path === "/api/v1/auth/logout")
      .map((seen) => seen.headers.authorization);
    expect(logouts).toEqual([`Bearer ${other}`, `Bearer ${user.token}`, `Bearer ${other}`]);
  });

  it("a token the server does not know is over", async () => {
    expect(await end_session_on_server(settings("not.a-token.of-this-server"))).toBe("ended");
  });
});

