// One stored activity block for the upload's tests; a test names what it cares about.
import type { ActivityBlock } from "../native/records";

export function block(over: Partial<ActivityBlock> = {}): ActivityBlock {
  return {
    id: "6f1c1c2e-7a39-4d0b-9a55-0d2f0b3c8e11",
    appName: "Editor",
    windowTitle: "notes.txt",
    processName: "editor.exe",
    startTime: "2026-03-01T10:00:00+00:00",
    endTime: "2026-03-01T10:01:00+00:00",
    durationSeconds: 60,
    synced: false,
    excludedAt: null,
    ...over,
  };
}
