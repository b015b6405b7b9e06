import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, expect, it, vi } from "vitest";
import { set_transport } from "../lib/native/bridge";
import type { FocusRule, FocusSession, FocusState } from "../lib/native/records";
import { FocusScreen } from "./FocusScreen";
import type { FocusScreenProps } from "./types";

afterEach(() => {
  cleanup();
  set_transport(undefined);
});

const IDLE: FocusState = { session: null, warning: null, watching: false };

const session = (over: Partial<FocusSession> = {}): FocusSession => ({
  id: "s1",
  startedAt: "2026-12-16T10:00:00+00:00",
  endedAt: null,
  plannedMinutes: 25,
  blocklist: [],
  outcome: null,
  distractionCount: 0,
  deviceId: null,
  createdAt: "2026-12-16T10:00:00+00:00",
  synced: false,
  ...over,
});

function props(over: Partial<FocusScreenProps> = {}): FocusScreenProps {
  return {
    focus: IDLE,
    focusElapsed: 0,
    focusBusy: false,
    focusMsg: null,
    focusHistory: [],
    blocklist: [],
    setBlocklist: vi.fn(),
    plannedMinutes: "25",
    setPlannedMinutes: vi.fn(),
    onStartFocus: vi.fn(),
    onStopFocus: vi.fn(),
    persistBlocklist: vi.fn(),
    refreshFocus: vi.fn(),
    ...over,
  };
}

// The root's share: the working blocklist lives in state above the screen.
function WithBlocklist({ initial, persist }: { initial: FocusRule[]; persist?: (list: FocusRule[]) => void }) {
  const [blocklist, setBlocklist] = useState(initial);
  return <FocusScreen {...props({ blocklist, setBlocklist, persistBlocklist: persist ?? vi.fn() })} />;
}

const kinds = () => screen.getAllByLabelText("Match kind") as HTMLSelectElement[];
const values = () => screen.getAllByLabelText("Match value") as HTMLInputElement[];

it("keeps a row, and the focus in it, when its kind changes or another row goes", () => {
  render(
    <WithBlocklist
      initial={[
        { ruleType: "app", matchValue: "Slack" },
        { ruleType: "app", matchValue: "Discord" },
      ]}
    />,
  );
  const [kind] = kinds();
  kind.focus();
  fireEvent.change(kind, { target: { value: "domain" } });
  expect(kinds()[0]).toBe(kind);
  expect(document.activeElement).toBe(kind);
  expect(values()[0].placeholder).toBe("news.example.com");

  const discord = values()[1];
  discord.focus();
  fireEvent.click(screen.getByRole("button", { name: "Remove Slack" }));
  expect(values()).toEqual([discord]);
  expect(discord.value).toBe("Discord");
});

it("adds a trimmed rule on Enter, keeps the chosen kind, and refuses a blank value", () => {
  const persist = vi.fn();
  render(<WithBlocklist initial={[]} persist={persist} />);
  expect(screen.getByText(/^A session will still time your sprint\./)).toBeTruthy();
  const value = screen.getByLabelText("New rule value") as HTMLInputElement;
  const add = screen.getByRole("button", { name: "Add" }) as HTMLButtonElement;

  fireEvent.change(value, { target: { value: "   " } });
  expect(add.disabled).toBe(true);
  fireEvent.submit(value.form!);
  expect(screen.queryAllByLabelText("Match value")).toHaveLength(0);

  fireEvent.change(screen.getByLabelText("New rule kind"), { target: { value: "domain" } });
  fireEvent.change(value, { target: { value: "  youtube.com " } });
  expect(add.disabled).toBe(false);
  fireEvent.submit(value.form!);
  expect(values().map((v) => v.value)).toEqual(["youtube.com"]);
  expect(kinds()[0].value).toBe("domain");
  expect(value.value).toBe("");
  expect((screen.getByLabelText("New rule kind") as HTMLSelectElement).value).toBe("domain");
  expect(screen.getByText(/^The saved list is what the tray and the shortcut use\./)).toBeTruthy();

  // A value emptied in its row stays on screen, is named "rule", and is saved as shown.
  fireEvent.change(values()[0], { target: { value: "" } });
  expect(screen.getByRole("button", { name: "Remove rule" })).toBeTruthy();
  fireEvent.click(screen.getByRole("button", { name: "Save as default" }));
  expect(persist).toHaveBeenCalledWith([{ ruleType: "domain", matchValue: "" }]);
});

it("shows the running session: plan, distractions, the rules it watches, and the paused watcher", () => {
  const running = session({ distractionCount: 1, blocklist: [{ ruleType: "app", matchValue: "Slack" }] });
  render(
    <FocusScreen
      {...props({
        focus: { session: running, warning: null, watching: false },
        focusElapsed: 1505,
        blocklist: [],
      })}
    />,
  );
  expect(screen.getByRole("timer").textContent).toBe("25:05");
  expect(screen.getByText("0:05 over your 25m plan · 1 distraction · watching 1 rule")).toBeTruthy();
  expect(screen.getByText(/ · the foreground watcher is not sampling, so warnings are paused$/)).toBeTruthy();
  expect(screen.getByText(/ends it from any app\.$/)).toBeTruthy();
  expect(screen.queryByLabelText("Planned length (minutes)")).toBeNull();
});

it("ends or gives up, both disabled while busy; starts with the typed length", () => {
  const onStopFocus = vi.fn();
  const running = { session: session(), warning: null, watching: true };
  const { rerender } = render(<FocusScreen {...props({ focus: running, onStopFocus })} />);
  fireEvent.click(screen.getByRole("button", { name: "End focus" }));
  fireEvent.click(screen.getByRole("button", { name: "Give up" }));
  expect(onStopFocus.mock.calls).toEqual([["completed"], ["cancelled"]]);

  rerender(<FocusScreen {...props({ focus: running, focusBusy: true })} />);
  expect((screen.getByRole("button", { name: "End focus" }) as HTMLButtonElement).disabled).toBe(true);
  expect((screen.getByRole("button", { name: "Give up" }) as HTMLButtonElement).disabled).toBe(true);

  const setPlannedMinutes = vi.fn();
  rerender(<FocusScreen {...props({ focusBusy: true, setPlannedMinutes })} />);
  const start = screen.getByRole("button", { name: "Starting…" }) as HTMLButtonElement;
  expect(start.disabled).toBe(true);
  fireEvent.change(screen.getByLabelText("Planned length (minutes)"), { target: { value: " 45 min" } });
  expect(setPlannedMinutes).toHaveBeenCalledWith(" 45 min");
});

it("dismisses the warning and re-reads the state; a failed dismissal changes nothing", async () => {
  const calls: string[] = [];
  let fail = false;
  set_transport({
    invoke: async (command) => {
      calls.push(command);
      if (fail) throw "the monitor is gone";
      return null;
    },
    listen: async () => () => {},
  });
  const refreshFocus = vi.fn();
  const warning = {
    sessionId: "s1",
    appName: "Slack",
    windowTitle: "",
    ruleType: "app",
    matchValue: "slack",
    noticedAt: "2026-12-16T10:05:00+00:00",
    distractionCount: 1,
  };
  render(<FocusScreen {...props({ focus: { session: session(), warning, watching: true }, refreshFocus })} />);
  expect(screen.getByRole("alert").textContent).toBe("Slack matched “slack” — still focusing? Dismiss");

  await act(async () => fireEvent.click(screen.getByRole("button", { name: "Dismiss" })));
  expect(calls).toEqual(["dismiss_focus_warning"]);
  expect(refreshFocus).toHaveBeenCalledOnce();

  fail = true;
  await act(async () => fireEvent.click(screen.getByRole("button", { name: "Dismiss" })));
  expect(refreshFocus).toHaveBeenCalledOnce();
  expect(screen.getByRole("alert")).toBeTruthy();
});

it("lists recent sessions with outcome, distractions, plan, length and sync tag", () => {
  const history = [
    session({ id: "a" }),
    session({ id: "b", endedAt: "2026-12-16T11:02:05+00:00", outcome: "completed", distractionCount: 2, synced: true }),
    session({ id: "c", endedAt: "2026-12-16T10:00:59.6+00:00", outcome: "cancelled", plannedMinutes: null, distractionCount: 1 }),
  ];
  render(<FocusScreen {...props({ focusHistory: history })} />);
  const rows = [...document.querySelectorAll(".list__row")];
  expect(rows.map((r) => r.querySelector(".list__sub")!.textContent)).toEqual([
    "0 distractions · planned 25m",
    "2 distractions · planned 25m",
    "1 distraction",
  ]);
  expect(rows.map((r) => r.querySelector(".list__value")!.textContent)).toEqual(["running local", "1:02:05 synced", "1:00 local"]);
  expect(rows[1].querySelector(".list__label")!.textContent).toMatch(/ · completed$/);
  expect(rows[0].querySelector(".list__label")!.textContent).not.toMatch(/·/);
});
