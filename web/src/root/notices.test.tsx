import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { AppRoot } from "../AppRoot";
import { native_fake_for_each_test, set_visibility } from "./native_fake";

const native = native_fake_for_each_test();

describe("updates in the footer", () => {
  it("offers an update the background check found, and installs it only when pressed", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "Date"] });
    const offer = { rid: 4, currentVersion: "0.5.0", version: "1.2.0", date: null, body: null };
    native.answers["plugin:updater|check"] = () => offer;
    native.answers["plugin:updater|download_and_install"] = () => null;
    native.answers["plugin:process|restart"] = () => null;
    render(<AppRoot />);
    await act(() => vi.advanceTimersByTimeAsync(29_000));
    expect(native.called("plugin:updater|check")).toHaveLength(0);
    await act(() => vi.advanceTimersByTimeAsync(1_000));
    const button = await screen.findByRole("button", { name: "Update to 1.2.0" });
    expect(native.called("plugin:updater|download_and_install")).toHaveLength(0);
    fireEvent.click(button);
    await screen.findByText("Update installed — restarting…");
    expect(native.called("plugin:updater|download_and_install")[0][1]).toMatchObject({ rid: 4 });
    expect(native.called("plugin:process|restart")).toHaveLength(1);
  });

  it("leaves the page as it is, hidden in the tray, when a retried check fails as the one before it did", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "Date"] });
    set_visibility("hidden");
    native.answers["plugin:updater|check"] = () => {
      throw "the update feed must be reached over https";
    };
    const { container } = render(<AppRoot />);
    await act(() => vi.advanceTimersByTimeAsync(30_000));
    expect(native.called("plugin:updater|check")).toHaveLength(1);
    const changes: MutationRecord[] = [];
    const observer = new MutationObserver((records) => changes.push(...records));
    observer.observe(container, { subtree: true, childList: true, characterData: true, attributes: true });
    // The retry a minute after the failure, at the next regular decision; the
    // clock has moved on meanwhile, yet nothing is drawn again for it.
    await act(() => vi.advanceTimersByTimeAsync(60_000));
    observer.disconnect();
    expect(native.called("plugin:updater|check")).toHaveLength(2);
    expect(changes).toEqual([]);
  });
});

it("says in the account's status line when notifications are refused, and leaves the switch off", async () => {
  native.answers["plugin:notification|is_permission_granted"] = () => false;
  native.answers["plugin:notification|request_permission"] = () => "denied";
  render(<AppRoot />);
  fireEvent.click(screen.getByRole("button", { name: "Settings" }));
  const toggle = screen.getByRole("checkbox", { name: "Desktop notifications" }) as HTMLInputElement;
  fireEvent.click(toggle);
  const alert = await screen.findByText("Notifications are blocked in system settings.");
  expect(alert.getAttribute("role")).toBe("alert");
  expect(toggle.checked).toBe(false);
});
