import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { AppRoot } from "../AppRoot";
import { native_fake_for_each_test, set_visibility } from "./native_fake";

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
