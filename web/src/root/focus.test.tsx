import { act, renderHook, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { FocusSession } from "../lib/native/records";
import { focus_ended_text, use_focus } from "./focus";
import { native_fake_for_each_test } from "./native_fake";

const native = native_fake_for_each_test();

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

describe("the focus actions", () => {
  it.each([
    ["this device's registration", "dev-1", "dev-1"],
    ["none while the device is not registered", "", null],
  ])("a start sends the working blocklist, the planned length and %s", async (_, deviceId, sent) => {
    native.answers.start_focus = () => null;
    const { result } = renderHook(() => use_focus(deviceId));
    act(() => {
      result.current.set.blocklist([{ ruleType: "app", matchValue: "Slack" }]);
      result.current.set.plannedMinutes("45 min");
    });
    await act(() => result.current.onStartFocus());
    expect(native.called("start_focus")[0][1]).toMatchObject({
      blocklist: [{ ruleType: "app", matchValue: "Slack" }],
      plannedMinutes: 45,
      deviceId: sent,
    });
    expect(native.called("get_focus_state")).toHaveLength(1);
    expect(result.current.s.focusBusy).toBe(false);
  });

  it.each([
    ["FOCUS_ALREADY_RUNNING", "start", "A focus session is already running on this device."],
    ["database is locked", "start", "database is locked"],
    ["NO_RUNNING_FOCUS", "stop", "No focus session was running."],
    ["database is locked", "stop", "database is locked"],
  ])("a refused %s at %s reads as its line, and the state is read again", async (refusal, action, text) => {
    native.answers.start_focus = native.answers.stop_focus = () => {
      throw refusal;
    };
    const { result } = renderHook(() => use_focus(""));
    await act(() => (action === "start" ? result.current.onStartFocus() : result.current.onStopFocus("completed")));
    expect(result.current.s.focusMsg).toEqual({ kind: "error", text });
    expect(result.current.s.focusBusy).toBe(false);
    await waitFor(() => expect(native.called("list_focus_sessions")).toHaveLength(1));
  });
});
