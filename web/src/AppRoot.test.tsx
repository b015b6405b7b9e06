import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { AppRoot } from "./AppRoot";
import { native_fake_for_each_test } from "./root/native_fake";

// The root as a whole: the panel it draws, the order in which it starts its
// concerns' work, and a screen's failure kept inside that screen. Each
// concern's own behaviour is tested beside its hook under root/.
const native = native_fake_for_each_test();

const pill = () => screen.getByRole("button", { name: /Tracking|Paused/ });

describe("the panel", () => {
  it("shows the four tabs in order and the tracking pill from the tracker's state", async () => {
    render(<AppRoot />);
    const bar = screen.getByRole("navigation", { name: "Sections" });
    const tabs = within(bar).getAllByRole("button").slice(0, 4);
    expect(tabs.map((t) => t.textContent)).toEqual(["Today", "Focus", "Timer", "Settings"]);
    expect(tabs[0].className).toBe("tab tab--active");
    await waitFor(() => expect(pill().textContent).toBe("Tracking"));
    expect(pill().className).toBe("tracking-pill tracking-pill--on");
    expect(pill().title).toBe("Stop tracking");

    fireEvent.click(tabs[2]);
    expect(tabs[2].className).toBe("tab tab--active");
    expect(tabs[0].className).toBe("tab");
  });

  it("loads once at mount, whatever the polls bring", async () => {
    native.answers.get_focus_blocklist_cmd = () => [{ ruleType: "app", matchValue: "Slack" }];
    render(<AppRoot />);
    await waitFor(() => expect(pill().textContent).toBe("Tracking"));
    await act(() => new Promise((resolve) => setTimeout(resolve, 100)));
    for (const command of ["get_focus_blocklist_cmd", "get_device_info", "get_privacy_status", "get_tray_status"]) {
      expect(native.called(command), command).toHaveLength(1);
    }
    // the settings load (asked again after its empty reads) and the secret-store note
    expect(native.called("secret_store_state")).toHaveLength(3);
  });

  it("starts its loads and listeners in one order at mount, and the timer's loads again once the settings load", async () => {
    // No second poll may come between the two looks.
    vi.useFakeTimers({ toFake: ["setInterval"] });
    render(<AppRoot />);
    // What the mount's effects start before any answer arrives, in the order of the effects.
    expect(native.calls.map(([command]) => command)).toEqual([
      "listen tray://command",
      "listen deep-link://action",
      "secret_store_state", // the settings load
      "secret_store_state", // the secret-store note
      "plugin:autostart|is_enabled",
      "get_tracking_status",
      "list_activity",
      "get_today_summary",
      "get_device_info",
      "get_privacy_status",
      "get_tray_status",
      "get_running_timer",
      "list_time_entries",
      "get_projects",
      "get_focus_state",
      "list_focus_sessions",
      "get_focus_blocklist_cmd",
      "listen window://hidden-to-tray",
      "update_tray",
    ]);
    const atMount = native.calls.length;
    await waitFor(() => expect(native.called("get_projects")).toHaveLength(2));
    await act(() => new Promise((resolve) => setTimeout(resolve, 100)));
    expect(native.calls.slice(atMount).map(([command]) => command)).toEqual([
      "secret_get",
      "secret_get",
      "secret_store_state", // the reads found nothing: is that "none", or a store that stopped answering?
      "get_running_timer",
      "list_time_entries",
      "get_projects",
    ]);
  });

  it("shows the queued count and the sync age in the footer", async () => {
    render(<AppRoot />);
    expect(await screen.findByText("Never synced · 3 queued · auto")).toBeTruthy();
  });
});

describe("a screen that fails to draw", () => {
  it("shows its fault in that screen; the tabs, the footer and the other screens keep working", async () => {
    const spy = vi.spyOn(console, "error").mockImplementation(() => {});
    // A record no screen expects: a rule whose value is not text.
    native.answers.get_focus_blocklist_cmd = () => [{ ruleType: "app", matchValue: 5 }];
    render(<AppRoot />);
    fireEvent.click(screen.getByRole("button", { name: "Focus" }));
    const alert = await screen.findByText(/^The Focus screen could not be shown: /);
    expect(alert.getAttribute("role")).toBe("alert");
    expect(screen.getByRole("button", { name: "Open dashboard" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Timer" }));
    expect(screen.queryByText(/could not be shown/)).toBeNull();
    expect(screen.getByRole("button", { name: /Start/ })).toBeTruthy();
    spy.mockRestore();
  });
});
