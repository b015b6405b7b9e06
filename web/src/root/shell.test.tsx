import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { AppRoot } from "../AppRoot";
import { STORAGE_KEYS } from "../lib/page/storage";
import { local_date_text } from "../lib/sync/pulse";
import { native_fake_for_each_test } from "./native_fake";

const native = native_fake_for_each_test();

it("shows a failed dashboard open in the footer", async () => {
  native.answers["plugin:opener|open_url"] = () => {
    throw "not allowed";
  };
  render(<AppRoot />);
  fireEvent.click(screen.getByRole("button", { name: "Open dashboard" }));
  expect(await screen.findByText(/^Could not open http/)).toBeTruthy();
});

describe("a tray command", () => {
  // Each reaches the action of its own concern, with the tab that shows it.
  it.each([
    ["timer", "Timer", "start_timer"],
    ["focus", "Focus", "start_focus"],
  ])("%s shows the %s tab and starts there", async (command, tab, started) => {
    native.answers[started] = () => null;
    render(<AppRoot />);
    await waitFor(() => expect(native.called("listen tray://command")).toHaveLength(1));
    act(() => native.emit("tray://command", command));
    await waitFor(() => expect(native.called(started)).toHaveLength(1));
    expect(screen.getByRole("button", { name: tab }).className).toBe("tab tab--active");
  });
});

describe("the tray snapshot", () => {
  it("goes out at mount signed out, and again once the settings have loaded", async () => {
    native.answers.secret_get = ({ key }) => (key === "sync_token" ? "tok" : "dev-1");
    render(<AppRoot />);
    await waitFor(() => expect(native.called("update_tray").length).toBeGreaterThanOrEqual(2));
    const snapshots = native.called("update_tray").map(([, args]) => args.snapshot);
    expect(snapshots[0]).toEqual({
      pulse: null,
      pulseFetchedAt: null,
      focusPlannedMinutes: 25,
      lastSync: null,
      signedIn: false,
      registered: false,
    });
    expect(snapshots.at(-1)).toMatchObject({ signedIn: true, registered: true });
  });

  it("sends today's Pulse as a whole number", async () => {
    localStorage.setItem(
      STORAGE_KEYS.today,
      JSON.stringify({ date: local_date_text(), pulse: 61.5, scoredSeconds: 60, fetchedAt: "2026-05-04T10:00:00.000Z" }),
    );
    render(<AppRoot />);
    await waitFor(() => expect(native.called("update_tray").length).toBeGreaterThanOrEqual(1));
    expect(native.called("update_tray")[0][1].snapshot).toMatchObject({ pulse: 62, pulseFetchedAt: "2026-05-04T10:00:00.000Z" });
  });
});
