import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { AppRoot } from "../AppRoot";
import { PULSE_SIGN_IN_NOTICE } from "../lib/sync/sync_controller";
import { native_fake_for_each_test } from "./native_fake";

const native = native_fake_for_each_test();

describe("a failed settings load", () => {
  // A save over settings that never loaded would delete the stored sign-in.
  it.each([
    [
      "a failing read",
      "read",
      /^Could not read this computer's sync settings: the keyring that holds this secret is locked\. Signing in, signing out and saving stay off/,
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
