import { describe, expect, it } from "vitest";
import type { TimeEntry } from "../native/records";
import { is_refusal, RecordRequestError, time_entry_body } from "./timer_sync";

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

describe("is_refusal", () => {
  // A refusal leaves its one record unsynced and lets the pass go on; anything
  // else fails the run, so nothing is skipped for a reason that is not the record's.
  it.each([
    [422, null, true],
    [400, null, true],
    [404, null, true],
    [409, "", true],
    [409, "LOCKED", true],
    [500, "BROKEN", true],
    [401, null, false],
    [403, null, false],
    [408, null, false],
    [429, null, false],
    [500, null, false],
    [503, null, false],
    [0, null, false],
  ])("status %s with code %j: %s", (status, code, refused) => {
    expect(is_refusal(new RecordRequestError("m", code, status))).toBe(refused);
  });

  it("never takes a failure without a reply for a refusal", () => {
    expect(is_refusal(new Error("offline"))).toBe(false);
  });
});
