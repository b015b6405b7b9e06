import { act, cleanup, renderHook } from "@testing-library/react";
import { afterEach, expect, it, vi } from "vitest";
import { show_all, use_fields, use_stopwatch, use_visible_interval } from "./root_state";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

it("keeps one record of setters for the component's life, so effects that depend on it run once", () => {
  const { result, rerender } = renderHook(() => use_fields(() => ({ a: 1, b: "x" })));
  const first = result.current[1];
  act(() => first.a(2));
  rerender();
  expect(result.current[0]).toEqual({ a: 2, b: "x" });
  expect(result.current[1]).toBe(first);
  expect(result.current[1].b).toBe(first.b);
});

it("runs the visible work at once and every period, and none while hidden", () => {
  vi.useFakeTimers();
  const work = vi.fn();
  const { rerender } = renderHook(({ visible }) => use_visible_interval(visible, 2000, work), { initialProps: { visible: false } });
  vi.advanceTimersByTime(5000);
  expect(work).not.toHaveBeenCalled();
  rerender({ visible: true });
  expect(work).toHaveBeenCalledTimes(1);
  vi.advanceTimersByTime(4000);
  expect(work).toHaveBeenCalledTimes(3);
  rerender({ visible: false });
  vi.advanceTimersByTime(4000);
  expect(work).toHaveBeenCalledTimes(3);
});

it("a stopwatch shows 0 without a start, keeps its value while hidden, and is right again at once when shown", () => {
  vi.useFakeTimers({ now: Date.parse("2026-05-04T10:00:10Z") });
  const set = vi.fn();
  const { rerender } = renderHook(({ start, visible }) => use_stopwatch(start, visible, set), {
    initialProps: { start: null as string | null, visible: true },
  });
  expect(set).toHaveBeenLastCalledWith(0);
  rerender({ start: "2026-05-04T10:00:00Z", visible: true });
  expect(set).toHaveBeenLastCalledWith(10);
  rerender({ start: "2026-05-04T10:00:00Z", visible: false });
  set.mockClear();
  vi.advanceTimersByTime(5000);
  expect(set).not.toHaveBeenCalled();
  rerender({ start: "2026-05-04T10:00:00Z", visible: true });
  expect(set).toHaveBeenLastCalledWith(15);
});

it("shows a screen's records only when every read answers; else the first failure is its message", async () => {
  const setA = vi.fn();
  const setB = vi.fn();
  const fail = vi.fn();
  await show_all([Promise.resolve(1), Promise.reject("database is locked")], [setA, setB], fail);
  expect(setA).not.toHaveBeenCalled();
  expect(fail).toHaveBeenCalledWith({ kind: "error", text: "database is locked" });
  await show_all([Promise.resolve(1), Promise.resolve("b")], [setA, setB], fail);
  expect(setA).toHaveBeenCalledWith(1);
  expect(setB).toHaveBeenCalledWith("b");
});
