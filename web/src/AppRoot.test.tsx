import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AppRoot } from "./AppRoot";
import { focus_ended_text } from "./root/focus";
import { set_transport } from "./lib/native/bridge";
import { local_date_text } from "./lib/sync/pulse";
import type { FocusSession, TodaySummary } from "./lib/native/records";
import { STORAGE_KEYS } from "./lib/page/storage";

// The native side as the root sees it: one answer per command, replaceable per
// test; every call is recorded.
type Answer = (args: Record<string, unknown>) => unknown;
let answers: Record<string, Answer>;
let calls: Array<[string, Record<string, unknown>]>;

const summary = (queued: number): TodaySummary => ({
  date: local_date_text(),
  activeSeconds: 60,
  topApps: [],
  appCount: 1,
  hours: Array(24).fill(0),
  currentSlot: 0,
  queued,
});

beforeEach(() => {
  localStorage.clear();
  localStorage.setItem(STORAGE_KEYS.firstRunSeen, "1");
  calls = [];
  answers = {
    get_tracking_status: () => true,
    list_activity: () => [],
    get_today_summary: () => summary(3),
    secrets_available: () => true,
    secret_get: () => null,
    get_device_info: () => ({ name: "desk", os: "Linux", timezone: "UTC" }),
    get_privacy_status: () => ({ count: 0, refreshedAt: null }),
    get_tray_status: () => true,
    get_running_timer: () => null,
    list_time_entries: () => [],
    get_projects: () => [],
    get_focus_state: () => ({ session: null, warning: null, watching: false }),
    list_focus_sessions: () => [],
    get_focus_blocklist_cmd: () => [],
    update_tray: () => null,
    start_tracking: () => null,
    stop_tracking: () => null,
    "plugin:autostart|is_enabled": () => false,
  };
  set_transport({
    invoke: async (command, args) => {
      calls.push([command, args]);
      const answer = answers[command];
      if (!answer) throw `no answer for ${command}`;
      return answer(args);
    },
    listen: async (event) => {
      calls.push([`listen ${event}`, {}]);
      return () => {};
    },
  });
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  set_transport(undefined);
  set_visibility("visible");
});

function set_visibility(state: DocumentVisibilityState) {
  Object.defineProperty(document, "visibilityState", { configurable: true, get: () => state });
}

const called = (command: string) => calls.filter(([c]) => c === command);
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

  it("stops tracking from the pill and follows the next poll", async () => {
    render(<AppRoot />);
    await waitFor(() => expect(pill().textContent).toBe("Tracking"));
    answers.get_tracking_status = () => false;
    fireEvent.click(pill());
    await waitFor(() => expect(pill().textContent).toBe("Paused"));
    expect(called("stop_tracking")).toHaveLength(1);
    expect(pill().className).toBe("tracking-pill");
    expect(pill().title).toBe("Start tracking");
  });

  it("loads once at mount, whatever the polls bring", async () => {
    answers.get_focus_blocklist_cmd = () => [{ ruleType: "app", matchValue: "Slack" }];
    render(<AppRoot />);
    await waitFor(() => expect(pill().textContent).toBe("Tracking"));
    await act(() => new Promise((resolve) => setTimeout(resolve, 100)));
    for (const command of ["get_focus_blocklist_cmd", "get_device_info", "get_privacy_status", "get_tray_status"]) {
      expect(called(command), command).toHaveLength(1);
    }
    expect(called("secrets_available")).toHaveLength(2); // the settings load and the secret-store note
  });

  it("starts its loads and listeners in one order at mount, and the timer's loads again once the settings load", async () => {
    // No second poll may come between the two looks.
    vi.useFakeTimers({ toFake: ["setInterval"] });
    render(<AppRoot />);
    // What the mount's effects start before any answer arrives, in the order of the effects.
    expect(calls.map(([command]) => command)).toEqual([
      "listen tray://command",
      "listen deep-link://action",
      "secrets_available", // the settings load
      "secrets_available", // the secret-store note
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
    const atMount = calls.length;
    await waitFor(() => expect(called("get_projects")).toHaveLength(2));
    await act(() => new Promise((resolve) => setTimeout(resolve, 100)));
    expect(calls.slice(atMount).map(([command]) => command)).toEqual([
      "secret_get",
      "secret_get",
      "get_running_timer",
      "list_time_entries",
      "get_projects",
    ]);
  });

  it("shows the queued count and the sync age in the footer", async () => {
    render(<AppRoot />);
    expect(await screen.findByText("Never synced · 3 queued · auto")).toBeTruthy();
  });

  it("shows a failed dashboard open in the footer", async () => {
    answers["plugin:opener|open_url"] = () => {
      throw "not allowed";
    };
    render(<AppRoot />);
    fireEvent.click(screen.getByRole("button", { name: "Open dashboard" }));
    expect(await screen.findByText(/^Could not open http/)).toBeTruthy();
  });
});

describe("a screen that fails to draw", () => {
  it("shows its fault in that screen; the tabs, the footer and the other screens keep working", async () => {
    const spy = vi.spyOn(console, "error").mockImplementation(() => {});
    // A record no screen expects: a rule whose value is not text.
    answers.get_focus_blocklist_cmd = () => [{ ruleType: "app", matchValue: 5 }];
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

describe("a failed settings load", () => {
  // A save over settings that never loaded would delete the stored sign-in.
  it("keeps saving and signing in off, says why, and tries again until the load succeeds", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      let locked = true;
      answers.secret_get = ({ key }) => {
        if (locked) throw "the keyring that holds this secret is locked";
        return key === "sync_token" ? "tok-kept" : "dev-kept";
      };
      answers.secret_set = () => null;
      answers.secret_delete = () => null;
      render(<AppRoot />);
      fireEvent.click(screen.getByRole("button", { name: "Settings" }));
      const alert = await screen.findByText(/Could not read this computer's sync settings: the keyring that holds this secret is locked\./);
      expect(alert.getAttribute("role")).toBe("alert");
      const save = screen.getByRole("button", { name: "Save settings" }) as HTMLButtonElement;
      expect(save.disabled).toBe(true);
      expect((screen.getByRole("button", { name: "Sign in" }) as HTMLButtonElement).disabled).toBe(true);
      fireEvent.click(save);
      expect(called("secret_set")).toEqual([]);
      expect(called("secret_delete")).toEqual([]);

      locked = false;
      await act(() => vi.advanceTimersByTimeAsync(5000));
      await waitFor(() => expect(screen.getByRole("button", { name: "Sign out" })).toBeTruthy());
      expect(screen.queryByText(/Could not read this computer's sync settings/)).toBeNull();
      expect((screen.getByRole("button", { name: "Save settings" }) as HTMLButtonElement).disabled).toBe(false);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("the status poll", () => {
  it("shows the first failure's text, as text, and keeps the last good values", async () => {
    render(<AppRoot />);
    await screen.findByText("Never synced · 3 queued · auto");
    answers.get_today_summary = () => {
      throw "<img src=x onerror=alert(1)>database is locked";
    };
    answers.get_tracking_status = () => false;
    const alert = await screen.findByRole("alert", {}, { timeout: 3000 });
    expect(alert.textContent).toBe("<img src=x onerror=alert(1)>database is locked");
    expect(alert.className).toBe("msg msg--error");
    expect(document.querySelector("img")).toBeNull();
    expect(pill().textContent).toBe("Tracking");
    expect(screen.getByText("Never synced · 3 queued · auto")).toBeTruthy();
  });

  it("drops an answer older than one already applied", async () => {
    let answer_first: (value: boolean) => void = () => {};
    answers.get_tracking_status = () => new Promise<boolean>((resolve) => (answer_first = resolve));
    render(<AppRoot />);
    await waitFor(() => expect(called("get_tracking_status")).toHaveLength(1));
    answers.get_tracking_status = () => true;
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
    expect(called("get_tracking_status")).toHaveLength(0);
    expect(called("get_focus_state")).toHaveLength(0);
    set_visibility("visible");
    act(() => void document.dispatchEvent(new Event("visibilitychange")));
    await waitFor(() => expect(called("get_tracking_status")).toHaveLength(1));
    expect(called("get_focus_state")).toHaveLength(1);
  });
});

describe("the tray snapshot", () => {
  it("goes out at mount signed out, and again once the settings have loaded", async () => {
    answers.secret_get = ({ key }) => (key === "sync_token" ? "tok" : "dev-1");
    render(<AppRoot />);
    await waitFor(() => expect(called("update_tray").length).toBeGreaterThanOrEqual(2));
    const snapshots = called("update_tray").map(([, args]) => args.snapshot);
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
    await waitFor(() => expect(called("update_tray").length).toBeGreaterThanOrEqual(1));
    expect(called("update_tray")[0][1].snapshot).toMatchObject({ pulse: 62, pulseFetchedAt: "2026-05-04T10:00:00.000Z" });
  });
});

it.each([
  [0, "Focus ended after 25:03 — nothing on your blocklist came up."],
  [1, "Focus ended after 25:03 — 1 distraction."],
  [2, "Focus ended after 25:03 — 2 distractions."],
])("a focus session ended with %i distractions reads its stored length", (n, text) => {
  const ended = {
    startedAt: "2026-05-04T10:00:00.123456789Z",
    endedAt: "2026-05-04T10:25:03.1Z",
    distractionCount: n,
  } as FocusSession;
  expect(focus_ended_text(ended)).toBe(text);
});

describe("updates in the footer", () => {
  afterEach(() => vi.useRealTimers());

  it("offers an update the background check found, and installs it only when pressed", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "Date"] });
    const offer = { rid: 4, currentVersion: "0.5.0", version: "1.2.0", date: null, body: null };
    answers["plugin:updater|check"] = () => offer;
    answers["plugin:updater|download_and_install"] = () => null;
    answers["plugin:process|restart"] = () => null;
    render(<AppRoot />);
    await act(() => vi.advanceTimersByTimeAsync(29_000));
    expect(called("plugin:updater|check")).toHaveLength(0);
    await act(() => vi.advanceTimersByTimeAsync(1_000));
    const button = await screen.findByRole("button", { name: "Update to 1.2.0" });
    expect(called("plugin:updater|download_and_install")).toHaveLength(0);
    fireEvent.click(button);
    await screen.findByText("Update installed — restarting…");
    expect(called("plugin:updater|download_and_install")[0][1]).toMatchObject({ rid: 4 });
    expect(called("plugin:process|restart")).toHaveLength(1);
  });
});
