import { cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { useState } from "react";
import { afterEach, expect, it, vi } from "vitest";
import type { Project, TimeEntry } from "../lib/native/records";
import { TimerScreen } from "./TimerScreen";
import type { TimerScreenProps } from "./types";

afterEach(cleanup);

const project = (id: string, name: string): Project => ({ id, name, color: null, archived: false, createdAt: null });
const entry = (over: Partial<TimeEntry>): TimeEntry => ({
  id: "e1",
  projectId: null,
  description: null,
  startTime: "2026-12-16T10:00:00+00:00",
  endTime: "2026-12-16T10:01:05+00:00",
  source: "manual",
  createdAt: "2026-12-16T10:00:00+00:00",
  synced: false,
  ...over,
});

function props(over: Partial<TimerScreenProps> = {}): TimerScreenProps {
  return {
    cachedProjects: [],
    timerProjectId: "",
    setTimerProjectId: vi.fn(),
    timerDescription: "",
    setTimerDescription: vi.fn(),
    runningTimer: null,
    timeEntries: [],
    timerElapsed: 0,
    timerBusy: false,
    timerMsg: null,
    onStartTimer: vi.fn(),
    onStopTimer: vi.fn(),
    ...over,
  };
}

// The root's share of the screen: the pick lives in state above the screen.
function WithPick({ projects, onStart }: { projects: Project[]; onStart: (pick: string) => void }) {
  const [pick, setPick] = useState("");
  return (
    <TimerScreen
      {...props({ cachedProjects: projects, timerProjectId: pick, setTimerProjectId: setPick })}
      onStartTimer={() => onStart(pick)}
    />
  );
}

it("drops a pick whose project a refresh removed, so the next start sends no stale id", () => {
  const onStart = vi.fn();
  const both = [project("p1", "Client work"), project("p2", "Writing")];
  const { rerender } = render(<WithPick projects={both} onStart={onStart} />);
  fireEvent.change(screen.getByLabelText("Project"), { target: { value: "p2" } });
  fireEvent.click(screen.getByRole("button", { name: "Start timer" }));
  expect(onStart).toHaveBeenLastCalledWith("p2");

  rerender(<WithPick projects={[both[0]]} onStart={onStart} />);
  expect((screen.getByLabelText("Project") as HTMLSelectElement).value).toBe("");
  fireEvent.click(screen.getByRole("button", { name: "Start timer" }));
  expect(onStart).toHaveBeenLastCalledWith("");

  // A pick the refresh keeps stays picked.
  fireEvent.change(screen.getByLabelText("Project"), { target: { value: "p1" } });
  rerender(<WithPick projects={[project("p1", "Client work (renamed)")]} onStart={onStart} />);
  fireEvent.click(screen.getByRole("button", { name: "Start timer" }));
  expect(onStart).toHaveBeenLastCalledWith("p1");
});

it("offers only 'No project' with the hint while no project is cached", () => {
  render(<TimerScreen {...props()} />);
  const picker = screen.getByLabelText("Project");
  expect(within(picker).getAllByRole("option").map((o) => o.textContent)).toEqual(["No project"]);
  expect(screen.getByText(/^No projects cached yet/)).toBeTruthy();
  expect((screen.getByLabelText("What are you working on?") as HTMLInputElement).placeholder).toBe("Optional");
});

it("shows the running face: stopwatch, project line and the stop button, disabled while busy", () => {
  const running = entry({ projectId: "p1", description: "Invoices", endTime: null });
  render(<TimerScreen {...props({ runningTimer: running, timerElapsed: 3725, timerBusy: true, cachedProjects: [project("p1", "Client work")] })} />);
  expect(screen.getByRole("timer").textContent).toBe("1:02:05");
  // The project and the description each in a direction run of their own.
  const line = screen.getByText((_, element) => element?.tagName === "P" && element.textContent === "Client work · Invoices");
  expect([...line.querySelectorAll("bdi")].map((b) => b.textContent)).toEqual(["Client work", "Invoices"]);
  expect(screen.getByText(/^Started /)).toBeTruthy();
  expect(screen.queryByLabelText("Project")).toBeNull();
  const stop = screen.getByRole("button", { name: "Stop timer" }) as HTMLButtonElement;
  expect(stop.className).toBe("btn btn--danger");
  expect(stop.disabled).toBe(true);
});

it("lists recent entries with their length, project, description and sync tag", () => {
  const entries = [
    entry({ id: "a", endTime: null, projectId: "p1" }),
    entry({ id: "b", endTime: "2026-12-16T09:00:00+00:00", projectId: "gone", description: "Backwards" }),
    entry({ id: "c", synced: true, description: "Review" }),
  ];
  render(<TimerScreen {...props({ timeEntries: entries, cachedProjects: [project("p1", "Client work")] })} />);
  const rows = screen.getAllByRole("listitem").map((row) => row.textContent);
  expect(rows).toEqual([
    "Client workNo descriptionrunning local",
    "Project not cachedBackwards0:00 local",
    "No projectReview1:05 synced",
  ]);
  expect(screen.getByText("synced").className).toBe("tag tag--synced");
});

it("shows the status line as an alert when it is an error", () => {
  render(<TimerScreen {...props({ timerMsg: { kind: "error", text: "A timer is already running on this device." } })} />);
  expect(screen.getByRole("alert").textContent).toBe("A timer is already running on this device.");
  cleanup();
  render(<TimerScreen {...props({ timerMsg: { kind: "ok", text: "Stopped after 1:05. Saved locally." } })} />);
  expect(screen.queryByRole("alert")).toBeNull();
  expect(screen.getByText("Stopped after 1:05. Saved locally.").className).toBe("msg msg--ok");
  expect(screen.getByText("No time entries yet.")).toBeTruthy();
});
