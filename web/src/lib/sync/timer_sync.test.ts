import { describe, expect, it } from "vitest";
import type { TimeEntry } from "../native/records";
import { time_entry_body } from "./timer_sync";

function entry(over: Partial<TimeEntry> = {}): TimeEntry {
  return {
    id: "5d0f7f3c-6f0e-4c8e-9d7a-1f2b3c4d5e6f",
    projectId: "p1",
    description: "Writing",
    startTime: "2026-03-01T09:00:00Z",
    endTime: "2026-03-01T10:00:00Z",
    source: "manual",
    createdAt: "2026-03-01T09:00:00Z",
    synced: false,
    ...over,
  };
}

describe("time_entry_body", () => {
  it.each([
    [entry(), '{"id":"5d0f7f3c-6f0e-4c8e-9d7a-1f2b3c4d5e6f","projectId":"p1","description":"Writing","startTime":"2026-03-01T09:00:00Z","endTime":"2026-03-01T10:00:00Z"}'],
    [entry({ projectId: null, description: null, endTime: null }), '{"id":"5d0f7f3c-6f0e-4c8e-9d7a-1f2b3c4d5e6f","startTime":"2026-03-01T09:00:00Z"}'],
  ])("leaves out null fields", (e, text) => {
    expect(JSON.stringify(time_entry_body(e))).toBe(text);
  });
});
