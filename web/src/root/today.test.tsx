import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { AppRoot } from "../AppRoot";
import { STORAGE_KEYS } from "../lib/page/storage";
import { TodayScreen } from "../screens/TodayScreen";
import { native_fake_for_each_test, set_visibility, summary } from "./native_fake";

// Counts the Today screen's renders, drawing it as it is.
vi.mock("../screens/TodayScreen", async (original) => {
  const screen = await original<typeof import("../screens/TodayScreen")>();
  return { ...screen, TodayScreen: vi.fn(screen.TodayScreen) };
});

const native = native_fake_for_each_test();

const pill = () => screen.getByRole("button", { name: /Tracking|Paused/ });

describe("the tracking pill", () => {
  it("stops tracking from the pill and follows the next poll", async () => {
    render(<AppRoot />);
    await waitFor(() => expect(pill().textContent).toBe("Tracking"));
    native.answers.get_tracking_status = () => false;
    fireEvent.click(pill());
    await waitFor(() => expect(pill().textContent).toBe("Paused"));
    expect(native.called("stop_tracking")).toHaveLength(1);
    expect(pill().className).toBe("tracking-pill");
    expect(pill().title).toBe("Start tracking");
  });
});

describe("the status poll", () => {
  it("shows the first failure's text, as text, and keeps the last good values", async () => {
    render(<AppRoot />);
    await screen.findByText("Never synced · 3 queued · auto");
    native.answers.get_today_summary = () => {
      throw "<img src=x onerror=alert(1)>database is locked";
    };
    native.answers.get_tracking_status = () => false;
    const alert = await screen.findByRole("alert", {}, { timeout: 3000 });
    expect(alert.textContent).toBe("<img src=x onerror=alert(1)>database is locked");
    expect(alert.className).toBe("msg msg--error");
    expect(document.querySelector("img")).toBeNull();
    expect(pill().textContent).toBe("Tracking");
    expect(screen.getByText("Never synced · 3 queued · auto")).toBeTruthy();
  });

  it("drops an answer older than one already applied", async () => {
    let answer_first: (value: boolean) => void = () => {};
    native.answers.get_tracking_status = () => new Promise<boolean>((resolve) => (answer_first = resolve));
    render(<AppRoot />);
    await waitFor(() => expect(native.called("get_tracking_status")).toHaveLength(1));
    native.answers.get_tracking_status = () => true;
    fireEvent.click(pill()); // starts tracking, then a second poll that answers at once
    await waitFor(() => expect(pill().textContent).toBe("Tracking"));
    answer_first(false);
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(pill().textContent).toBe("Tracking");
  });

  it("makes no poll while the page is hidden, and polls at once when it shows", async () => {
    set_visibility("hidden");
    render(<AppRoot />);
    await new Promise((resolve) => setTimeout(resolve, 50));
    expect(native.called("get_tracking_status")).toHaveLength(0);
    expect(native.called("get_focus_state")).toHaveLength(0);
    set_visibility("visible");
    act(() => void document.dispatchEvent(new Event("visibilitychange")));
    await waitFor(() => expect(native.called("get_tracking_status")).toHaveLength(1));
    expect(native.called("get_focus_state")).toHaveLength(1);
  });
});

describe("the page at rest", () => {
  it("renders only when a poll's answer or a text that moves with the clock has changed", async () => {
    const start = new Date(2026, 4, 4, 11, 58, 50); // local time
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "setTimeout", "clearTimeout", "Date"], now: start });
    localStorage.setItem(STORAGE_KEYS.lastSync, new Date(start.getTime() - 5_000).toISOString());
    render(<AppRoot />);
    // Past the mount's loads, the start-up refreshes and the first update check.
    await act(() => vi.advanceTimersByTimeAsync(32_000));
    expect(screen.getByText("Synced just now · 3 queued · auto")).toBeTruthy();
    expect(screen.getByText(/^Good morning\./)).toBeTruthy();
    expect(screen.getByText("Nothing on your blocklist yet · ends about 12:24")).toBeTruthy();

    // 20 polls with the same answers; on the way the sync age passes a minute
    // (one render) and the clock passes noon (one render for the greeting and
    // the end time together).
    const atRest = vi.mocked(TodayScreen).mock.calls.length;
    const renders = () => vi.mocked(TodayScreen).mock.calls.length - atRest;
    await act(() => vi.advanceTimersByTimeAsync(40_000));
    expect(screen.getByText("Synced 1 min ago · 3 queued · auto")).toBeTruthy();
    expect(screen.getByText(/^Good afternoon\./)).toBeTruthy();
    expect(screen.getByText("Nothing on your blocklist yet · ends about 12:25")).toBeTruthy();
    expect(renders()).toBe(2);

    native.answers.get_today_summary = () => summary(4);
    await act(() => vi.advanceTimersByTimeAsync(2_000));
    expect(screen.getByText("Synced 1 min ago · 4 queued · auto")).toBeTruthy();
    expect(renders()).toBe(3);
  });
});
