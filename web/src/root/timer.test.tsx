import { act, renderHook, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { EMPTY_SYNC_SETTINGS } from "../lib/sync/sync_settings";
import { native_fake_for_each_test } from "./native_fake";
import { use_timer, use_timer_loads } from "./timer";

const native = native_fake_for_each_test();

const settings = { current: { ...EMPTY_SYNC_SETTINGS, deviceId: "dev-1" } };
const mounted = { current: true };
const entry = (over: object) => ({ id: "e-1", projectId: null, description: null, startTime: "2026-05-04T10:00:00Z", endTime: null, ...over });

function use_timer_with_loads(settingsLoaded: boolean) {
  const timer = use_timer(settings);
  use_timer_loads(timer, settingsLoaded, true, mounted);
  return timer;
}

describe("the timer's loads", () => {
  it("run at mount and once more when the settings load, not at every render", async () => {
    native.answers.get_projects = () => [{ id: "p-1", name: "Site" }];
    const { result, rerender } = renderHook(({ loaded }) => use_timer_with_loads(loaded), { initialProps: { loaded: false } });
    await waitFor(() => expect(result.current.s.cachedProjects).toHaveLength(1));
    act(() => result.current.set.timerDescription("typing"));
    rerender({ loaded: false });
    rerender({ loaded: true });
    rerender({ loaded: true });
    await waitFor(() => expect(native.called("get_projects")).toHaveLength(2));
    expect(native.called("get_running_timer")).toHaveLength(2);
  });
});

describe("the timer's actions", () => {
  it("a start sends no project the cache has dropped, and clears the description it sent", async () => {
    native.answers.start_timer = ({ description }) => entry({ description });
    native.answers.get_running_timer = () => entry({ description: "Call" });
    const { result } = renderHook(() => use_timer(settings));
    act(() => {
      result.current.set.timerProjectId("p-gone");
      result.current.set.timerDescription("Call");
    });
    await act(() => result.current.on_start_timer());
    expect(native.called("start_timer")[0][1]).toMatchObject({ projectId: null, description: "Call" });
    expect(result.current.s.timerDescription).toBe("");
    expect(result.current.s.runningTimer).toMatchObject({ description: "Call" });
    expect(result.current.s.timerBusy).toBe(false);
  });

  it("a failed refresh says why and keeps the running entry and the list", async () => {
    native.answers.get_running_timer = () => entry({});
    const { result } = renderHook(() => use_timer(settings));
    await act(() => result.current.refresh_timer());
    native.answers.list_time_entries = () => {
      throw "database is locked";
    };
    await act(() => result.current.refresh_timer());
    expect(result.current.s.timerMsg).toEqual({ kind: "error", text: "database is locked" });
    expect(result.current.s.runningTimer).toMatchObject({ id: "e-1" });
  });
});
