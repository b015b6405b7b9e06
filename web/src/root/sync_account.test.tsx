import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { AppRoot } from "../AppRoot";
import { PULSE_SIGN_IN_NOTICE } from "../lib/sync/sync_controller";
import { WAITING_NOT_ENDED_SAVE_TEXT, WAITING_UNREACHABLE_SAVE_TEXT } from "../lib/sync/sync_settings";
import { native_fake_for_each_test } from "./native_fake";

const native = native_fake_for_each_test();

/** A keyring behind the secret commands; its writes go to `events` too. */
function keyring(entries: Record<string, string>, events: string[]): Map<string, string> {
  const held = new Map(Object.entries(entries));
  native.answers.secret_get = ({ key }) => held.get(String(key)) ?? null;
  native.answers.secret_set = ({ key, value }) => {
    events.push(`set ${String(key)} ${String(value)}`);
    held.set(String(key), String(value));
    return null;
  };
  native.answers.secret_delete = ({ key }) => {
    events.push(`delete ${String(key)}`);
    held.delete(String(key));
    return null;
  };
  return held;
}

type Reply = [number, unknown] | "unreachable";

/** The sync server behind the shell's web requests; its requests go to `seen` as "METHOD /path Bearer token". */
function sync_server(seen: string[], reply: (method: string, path: string) => Reply): void {
  const replies = new Map<number, [number, unknown]>();
  native.answers["plugin:http|fetch"] = ({ clientConfig }) => {
    const { method, url, headers } = clientConfig as { method: string; url: string; headers: Array<[string, string]> };
    const path = new URL(url).pathname.replace("/api/v1", "");
    const auth = headers.find(([name]) => name === "Authorization")?.[1];
    seen.push(auth ? `${method} ${path} ${auth}` : `${method} ${path}`);
    const answer = reply(method, path);
    if (answer === "unreachable") throw "error sending request";
    replies.set(seen.length, answer);
    return seen.length;
  };
  native.answers["plugin:http|fetch_send"] = ({ rid }) => ({ status: replies.get(Number(rid))![0], statusText: "", url: "", headers: [], rid });
  native.answers["plugin:http|fetch_read_body"] = ({ rid }) => [...new TextEncoder().encode(JSON.stringify(replies.get(Number(rid))![1]))];
}


// A sign-in signed out while the keyring could not be reached, found again
// at start-up while the server cannot be reached: it is neither loaded nor
// dropped, and the next sign-in ends it on the server before taking its place.
it("an earlier sign-in waiting in the keyring stays until the server ends it, and a new sign-in ends it first", async () => {
  const events: string[] = [];
  const held = keyring({ sync_token: "tok-A", device_id: "dev-A" }, events);
  localStorage.setItem("kelvaratime.sync", JSON.stringify({ deviceName: "Desk", signedOutStore: true }));
  let up = false;
  sync_server(events, (_, path) => {
    if (!up) return "unreachable";
    if (path === "/auth/logout") return [200, { revoked: true }];
    if (path === "/auth/login") return [200, { token: "tok-C" }];
    if (path === "/me") return [200, { user: { name: "Cleo", email: "cleo@example.org", timezone: "UTC" } }];
    if (path === "/devices/register") return [201, { device: { id: "dev-C" } }];
    return [404, { code: "NOT_FOUND", message: "Not found." }];
  });
  render(<AppRoot />);
  fireEvent.click(screen.getByRole("button", { name: "Settings" }));
  const email = await screen.findByLabelText("Email");
  await waitFor(() => expect(events).toEqual(["POST /auth/logout Bearer tok-A"]));
  expect(Object.fromEntries(held)).toEqual({ sync_token: "tok-A", device_id: "dev-A" });

  up = true;
  fireEvent.change(email, { target: { value: "cleo@example.org" } });
  fireEvent.change(screen.getByLabelText(/^Password/), { target: { value: "correct horse" } });
  await waitFor(() => expect((screen.getByRole("button", { name: "Sign in" }) as HTMLButtonElement).disabled).toBe(false));
  fireEvent.click(screen.getByRole("button", { name: "Sign in" }));
  await screen.findByText("Signed in. This device is registered as Desk.");
  expect(Object.fromEntries(held)).toEqual({ sync_token: "tok-C", device_id: "dev-C" });
  // Ended on the server before its entries go and the new sign-in takes their place.
  expect(events.filter((line) => /logout|sync_token/.test(line)).slice(0, 4)).toEqual([
    "POST /auth/logout Bearer tok-A",
    "POST /auth/logout Bearer tok-A",
    "delete sync_token",
    "set sync_token tok-C",
  ]);
  expect(localStorage.getItem("kelvaratime.sync")).not.toContain("signedOutStore");
});

// The same, with the server reached at the sign-in: any 401 or 403 to the old
// token's sign-out says that token opens nothing there any more, so the
// sign-in goes through; any other answer, or none, fails it with what happened.
describe("a new sign-in while an earlier one waits in the keyring", () => {
  it.each<[string, Reply, string | null]>([
    ["a 401 without a code", [401, { message: "Unknown session." }], null],
    ["a 403 with a code", [403, { code: "TOKEN_REVOKED" }], null],
    ["a 403 of a closed account", [403, { message: "This account was closed." }], null],
    ["a 500", [500, { message: "Internal error." }], WAITING_NOT_ENDED_SAVE_TEXT],
    ["no answer", "unreachable", WAITING_UNREACHABLE_SAVE_TEXT],
  ])("with %s to its sign-out", async (how, logout, failure) => {
    // The page's memory of ended tokens lasts as long as this file's modules: a token of its own per case.
    const earlier = `tok-A ${how}`;
    const events: string[] = [];
    const held = keyring({ sync_token: earlier, device_id: "dev-A" }, events);
    localStorage.setItem("kelvaratime.sync", JSON.stringify({ deviceName: "Desk", signedOutStore: true }));
    let up = false;
    sync_server(events, (_, path) => {
      if (path === "/auth/logout") return up ? logout : "unreachable";
      if (path === "/auth/login") return [200, { token: "tok-C" }];
      if (path === "/me") return [200, { user: { name: "Cleo", email: "cleo@example.org", timezone: "UTC" } }];
      if (path === "/devices/register") return [201, { device: { id: "dev-C" } }];
      return [404, { code: "NOT_FOUND", message: "Not found." }];
    });
    render(<AppRoot />);
    fireEvent.click(screen.getByRole("button", { name: "Settings" }));
    const email = await screen.findByLabelText("Email");
    await waitFor(() => expect(events).toEqual([`POST /auth/logout Bearer ${earlier}`]));

    up = true;
    fireEvent.change(email, { target: { value: "cleo@example.org" } });
    fireEvent.change(screen.getByLabelText(/^Password/), { target: { value: "correct horse" } });
    await waitFor(() => expect((screen.getByRole("button", { name: "Sign in" }) as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(screen.getByRole("button", { name: "Sign in" }));
    if (failure === null) {
      await screen.findByText("Signed in. This device is registered as Desk.");
      expect(Object.fromEntries(held)).toEqual({ sync_token: "tok-C", device_id: "dev-C" });
      expect(localStorage.getItem("kelvaratime.sync")).not.toMatch(/signedOutStore|tok-/);
    } else {
      await screen.findByText(failure);
      expect(Object.fromEntries(held)).toEqual({ sync_token: earlier, device_id: "dev-A" });
      // The session the sign-in opened is ended again; nothing of it is kept.
      await waitFor(() => expect(events).toContain("POST /auth/logout Bearer tok-C"));
      expect(localStorage.getItem("kelvaratime.sync")).not.toContain("tok-C");
    }
  });
});

// The server ended the waiting sign-in, but the keyring will not delete it:
// the load fails and is tried every 5 s, and none of those tries sends the
// token to the server again.
it("a sign-in the server has ended is not sent again while the keyring keeps it", async () => {
  vi.useFakeTimers({ shouldAdvanceTime: true });
  const events: string[] = [];
  const held = keyring({ sync_token: "tok-stuck", device_id: "dev-A" }, events);
  let stuck = true;
  const remove = native.answers.secret_delete;
  native.answers.secret_delete = (args) => {
    if (stuck && args.key === "sync_token") throw "Cannot delete an item in a locked collection";
    return remove(args);
  };
  localStorage.setItem("kelvaratime.sync", JSON.stringify({ deviceName: "Desk", signedOutStore: true }));
  sync_server(events, (_, path) => (path === "/auth/logout" ? [200, { revoked: true }] : [404, { message: "Not found." }]));
  render(<AppRoot />);
  fireEvent.click(screen.getByRole("button", { name: "Settings" }));
  await screen.findByText(/^Could not read this computer's sync settings: /);
  const loads = () => native.called("secret_store_state").length;
  const before = loads();
  await act(() => vi.advanceTimersByTimeAsync(60_000));
  expect(loads()).toBeGreaterThan(before + 5);
  expect(events.filter((line) => line.includes("/auth/logout"))).toEqual(["POST /auth/logout Bearer tok-stuck"]);
  expect(held.get("sync_token")).toBe("tok-stuck");

  stuck = false;
  await act(() => vi.advanceTimersByTimeAsync(5000));
  await screen.findByLabelText("Email");
  expect(Object.fromEntries(held)).toEqual({});
  expect(events.filter((line) => line.includes("/auth/logout"))).toHaveLength(1);
  expect(localStorage.getItem("kelvaratime.sync")).not.toContain("signedOutStore");
});

describe("a failed settings load", () => {
  // A save over settings that never loaded would delete the stored sign-in.
  it.each([
    // A read that fails is never "nothing stored": the keyring is taken as locked.
    [
      "a failing read",
      "read",
      /^Could not read this computer's sync settings: the system keyring is locked or not answering\. Unlock it and they load by themselves; until then signing in, signing out and saving stay off/,
    ],
    [
      "a locked keyring",
      "state",
      /^Could not read this computer's sync settings: the system keyring is locked or not answering\. Unlock it and they load by themselves; until then signing in, signing out and saving stay off/,
    ],
  ])("after %s keeps saving and signing in off, says why, and tries again until the load succeeds", async (_, where, text) => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    let locked = true;
    native.answers.secret_store_state = () => (where === "state" && locked ? "locked" : "usable");
    native.answers.secret_get = ({ key }) => {
      if (where === "read" && locked) throw "the keyring that holds this secret is locked";
      return key === "sync_token" ? "tok-kept" : "dev-kept";
    };
    native.answers.secret_set = () => null;
    native.answers.secret_delete = () => null;
    localStorage.setItem("kelvaratime.sync", JSON.stringify({ deviceName: "Desk" }));
    render(<AppRoot />);
    fireEvent.click(screen.getByRole("button", { name: "Settings" }));
    const alert = await screen.findByText(text);
    expect(alert.getAttribute("role")).toBe("alert");
    const save = screen.getByRole("button", { name: "Save settings" }) as HTMLButtonElement;
    expect(save.disabled).toBe(true);
    expect((screen.getByRole("button", { name: "Sign in" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(save);
    expect(native.called("secret_set")).toEqual([]);
    expect(native.called("secret_delete")).toEqual([]);

    locked = false;
    await act(() => vi.advanceTimersByTimeAsync(5000));
    await waitFor(() => expect(screen.getByRole("button", { name: "Sign out" })).toBeTruthy());
    expect(screen.queryByText(/Could not read this computer's sync settings/)).toBeNull();
    expect((screen.getByRole("button", { name: "Save settings" }) as HTMLButtonElement).disabled).toBe(false);
    expect(localStorage.getItem("kelvaratime.sync")).toBe(JSON.stringify({ deviceName: "Desk" }));
  });
});

it("signed out, the controller's Pulse notice reaches the Today screen once the settings have loaded", async () => {
  render(<AppRoot />);
  expect(await screen.findByText(PULSE_SIGN_IN_NOTICE)).toBeTruthy();
});
