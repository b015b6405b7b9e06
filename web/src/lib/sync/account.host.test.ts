// Sign-in, the signed-in user, token renewal and sign-out against the test sync
// server, with the program's log file read back for what the page wrote there.
import { beforeEach, describe, expect, it } from "vitest";
import { requests_seen, reset_server, seed_user, settings_for, share_host } from "../../../testing/sync_fixture";
import { eventually } from "../../../testing/wait";
import {
  fetch_account,
  read_token_expiry,
  renew_session_token,
  sign_in_or_sign_up,
  sign_out_on_server,
  token_needs_renewal,
} from "./account";
import { SessionExpiredError } from "./server";

const EMAIL = "ann.marie@example.org";
const PASSWORD = "correct horse battery";


const host = share_host();

beforeEach(async () => {
  await reset_server(host);
});

async function failure(run: Promise<unknown>): Promise<string> {
  const error = await run.then(
    () => null,
    (e: unknown) => e,
  );
  expect(error).toBeInstanceOf(Error);
  return (error as Error).message;
}

describe("sign_in_or_sign_up", () => {
  it("creates an account, signs in to it, and reads the user", async () => {
    const created = await sign_in_or_sign_up(`${host.serverUrl}/`, ` ${EMAIL} `, PASSWORD, "sign-up");
    expect(created.account).toMatchObject({ email: EMAIL });
    const [register] = await requests_seen(host, "/api/v1/auth/register");
    expect(register!.body).toBe(JSON.stringify({ email: EMAIL, password: PASSWORD }));
    expect(register!.headers.authorization).toBeUndefined();

    const signed = await sign_in_or_sign_up(host.serverUrl, EMAIL, PASSWORD, "sign-in");
    expect(signed.token).not.toBe("");
    expect(signed.account?.email).toBe(EMAIL);
  });

  it.each([
    ["a wrong password", "sign-in", null, "That email and password do not match. Check both, or create an account."],
    ["a taken address", "sign-up", null, "There is already an account with that email. Sign in instead."],
    ["a 422 with a message", "sign-up", { status: 422, body: { message: "Use a longer password." } }, "Use a longer password."],
    ["a 400 without one", "sign-up", { status: 400, body: "" }, "Check the email address and use at least 8 characters."],
    ["a 503", "sign-in", { status: 503, body: { message: "later" } }, "The server had a problem. Nothing on this device changed — try again in a moment."],
    ["a 418 without a message", "sign-in", { status: 418, body: "" }, "Sign in failed (418)."],
    ["a 200 without a token", "sign-in", { status: 200, body: { user: {} } }, "{base} replied, but not with a Kelvara Time session. Check the server address."],
    ["a 200 with trailing garbage", "sign-in", { status: 200, body: '{"token":"a.b.c"} x' }, "{base} replied, but not with a Kelvara Time session. Check the server address."],
  ] as const)("explains %s", async (_, mode, fault, message) => {
    await seed_user(host, { email: EMAIL, password: "another password" });
    if (fault) await host.control("/faults", { path: `/api/v1/auth/${mode === "sign-up" ? "register" : "login"}`, ...fault });
    expect(await failure(sign_in_or_sign_up(host.serverUrl, EMAIL, PASSWORD, mode))).toBe(message.replace("{base}", host.serverUrl));
  });

  it("explains an address without the API", async () => {
    const base = `${host.serverUrl}/elsewhere`;
    expect(await failure(sign_in_or_sign_up(base, EMAIL, PASSWORD, "sign-in"))).toBe(
      `${base} answered, but has no Kelvara Time API at /api/v1. Check the server address.`,
    );
  });

  it("signs in with no account when reading the user fails", async () => {
    await seed_user(host, { email: EMAIL, password: PASSWORD });
    await host.control("/faults", { path: "/api/v1/me", status: 500, body: "" });
    const result = await sign_in_or_sign_up(host.serverUrl, EMAIL, PASSWORD, "sign-in");
    expect(result.account).toBeNull();
    expect(read_token_expiry(result.token)).toBeGreaterThan(Date.now() / 1000);
  });

  it("needs an address", async () => {
    expect(await failure(sign_in_or_sign_up("  ", EMAIL, PASSWORD, "sign-in"))).toBe("Set the server address before signing in.");
  });

  it("never lets the e-mail address or the password reach the log or the page's storage", async () => {
    await seed_user(host, { email: EMAIL, password: PASSWORD });
    await sign_in_or_sign_up(host.serverUrl, EMAIL, PASSWORD, "sign-in");
    await failure(sign_in_or_sign_up(host.serverUrl, EMAIL, "wrong password", "sign-in"));
    await host.control("/faults", { path: "/api/v1/auth/login", drop: true });
    expect(await failure(sign_in_or_sign_up(host.serverUrl, EMAIL, PASSWORD, "sign-in"))).toBe(
      `Could not reach ${host.serverUrl}. Tracking keeps running offline — check the address and your connection.`,
    );
    const line = await eventually(() => {
      const found = host.log().split("\n").find((l) => l.includes("sign-in transport failure"));
      expect(found).toBeDefined();
      return found!;
    });
    expect(line).toMatch(new RegExp(`sign-in transport failure base=${host.serverUrl.replace(/[.]/g, "\\.")} err=\\w+\\((<empty>|<redacted:\\d+ chars>)\\)`));

    const log = host.log();
    const storage = Object.keys(localStorage).map((key) => `${key}=${localStorage.getItem(key)}`).join("\n");
    for (const secret of [EMAIL, "ann.marie", PASSWORD, "wrong password"]) {
      expect(log).not.toContain(secret);
      expect(storage).not.toContain(secret);
    }
  });
});

describe("the session token", () => {
  it("reads the signed-in user, and nothing for a bad or missing token", async () => {
    const user = await seed_user(host, { email: EMAIL, name: "Ann" });
    expect(await fetch_account(settings_for(host, ` ${user.token} `))).toMatchObject({ name: "Ann", email: EMAIL, timezone: "UTC" });
    expect(await fetch_account(settings_for(host, "not.a.token"))).toBeNull();
    await host.control("/requests", undefined, "DELETE");
    expect(await fetch_account(settings_for(host, ""))).toBeNull();
    expect(await requests_seen(host)).toEqual([]);
  });

  it("renews a token close to its expiry", async () => {
    const user = await seed_user(host, { email: EMAIL, token: { expiresIn: 3600 } });
    expect(token_needs_renewal(user.token)).toBe(true);
    const renewed = await renew_session_token(settings_for(host, user.token));
    expect(renewed).not.toBeNull();
    expect(token_needs_renewal(renewed!)).toBe(false);
    await eventually(() => expect(host.log()).toContain("session token renewed"));
  });

  it.each([
    ["revoked", "TOKEN_REVOKED"],
    ["expired", "TOKEN_EXPIRED"],
  ])("ends the session when the server says the token was %s", async (reason, code) => {
    const user = await seed_user(host, { email: EMAIL });
    await host.control("/faults", { path: "/api/v1/auth/refresh", status: 401, body: { code, message: "no" } });
    const error = await renew_session_token(settings_for(host, user.token)).catch((e: unknown) => e);
    expect(error).toBeInstanceOf(SessionExpiredError);
    expect((error as SessionExpiredError).reason).toBe(reason);
  });

  it.each([
    ["a 500", { status: 500, body: "" }, "token refresh unavailable status=500"],
    ["a reply without a token", { status: 200, body: { token: "  " } }, "token refresh returned no token"],
    ["a dropped connection", { drop: true }, "token refresh skipped: "],
  ])("keeps the old token on %s", async (_, fault, line) => {
    const user = await seed_user(host, { email: EMAIL });
    await host.control("/faults", { path: "/api/v1/auth/refresh", ...fault });
    expect(await renew_session_token(settings_for(host, user.token))).toBeNull();
    await eventually(() => expect(host.log()).toContain(line));
  });

  it("signs out on the server, which then refuses the token", async () => {
    const user = await seed_user(host, { email: EMAIL });
    expect(await sign_out_on_server(settings_for(host, user.token))).toBe(true);
    expect(await fetch_account(settings_for(host, user.token))).toBeNull();
  });

  it.each([
    ["revoked false", { status: 200, body: { revoked: false } }],
    ["a body that is not JSON", { status: 200, body: "revoked" }],
    ["a 500", { status: 500, body: "" }],
    ["a dropped connection", { drop: true }],
  ])("reports a sign-out not confirmed: %s", async (_, fault) => {
    const user = await seed_user(host, { email: EMAIL });
    await host.control("/faults", { path: "/api/v1/auth/logout", ...fault });
    expect(await sign_out_on_server(settings_for(host, user.token))).toBe(false);
  });
});
