import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  auto_sync_backoff,
  auto_sync_reason,
  load_auto_sync_enabled,
  start_auto_sync,
  type AutoSyncCheck,
  type AutoSyncInputs,
  type SyncRunOutcome,
} from "./auto_sync";
import { STORAGE_KEYS } from "../page/storage";

const MIN = 60_000;
const T0 = Date.parse("2026-03-01T10:00:00Z");

describe("auto_sync_backoff", () => {
  it.each([
    [0, 1],
    [1, 2],
    [2, 4],
    [3, 8],
    [4, 15],
    [9, 15],
    [-2, 1],
    [2.7, 4],
  ])("%s failures wait %s minutes", (failures, minutes) => {
    expect(auto_sync_backoff(failures)).toBe(minutes * MIN);
  });
});

describe("auto_sync_reason", () => {
  const base: AutoSyncCheck = {
    enabled: true,
    signedIn: true,
    registered: true,
    syncing: false,
    online: true,
    queued: 0,
    lastAttemptAt: T0,
    failures: 0,
    becameVisibleAfterMs: null,
    now: T0,
    trigger: null,
  };
  const at = (minutes: number) => T0 + minutes * MIN;
  it.each<[string, Partial<AutoSyncCheck>, string | null]>([
    ["switched off", { enabled: false, lastAttemptAt: null }, null],
    ["signed out", { signedIn: false, lastAttemptAt: null }, null],
    ["unregistered", { registered: false, lastAttemptAt: null }, null],
    ["a run going", { syncing: true, lastAttemptAt: null }, null],
    ["offline", { online: false, lastAttemptAt: null }, null],
    ["no run yet", { lastAttemptAt: null }, "interval"],
    ["no run yet, queue full", { lastAttemptAt: null, queued: 5000 }, "interval"],
    ["within the minute, queue full", { now: at(0.9), queued: 1000 }, null],
    ["after a minute, queue full", { now: at(1), queued: 1000 }, "queue-full"],
    ["queue just short", { now: at(1), queued: 999 }, null],
    ["5 minutes on", { now: at(5) }, "interval"],
    ["4.9 minutes on", { now: at(4.9) }, null],
    ["3 failures, 5 minutes on", { now: at(5), failures: 3 }, null],
    ["3 failures, 8 minutes on", { now: at(8), failures: 3 }, "interval"],
    ["4 failures, 14 minutes on, queue full", { now: at(14), failures: 4, queued: 2000 }, null],
    ["came online 30 s on", { now: at(0.5), trigger: "came-online" }, null],
    ["came online 90 s on", { now: at(1.5), trigger: "came-online" }, "came-online"],
    ["came online 90 s on after 2 failures", { now: at(1.5), failures: 2, trigger: "came-online" }, null],
    ["visible after 6 minutes hidden, 2 minutes on", { now: at(2), becameVisibleAfterMs: 6 * MIN }, "visible"],
    ["visible after 4 minutes hidden, 2 minutes on", { now: at(2), becameVisibleAfterMs: 4 * MIN }, null],
  ])("%s", (_name, over, reason) => {
    expect(auto_sync_reason({ ...base, ...over })).toBe(reason);
  });
});

describe("the switch", () => {
  it.each([
    [null, true],
    ["true", true],
    ["false", false],
    ["FALSE", true],
    ["", true],
  ])("stored %j reads as %s", (stored, on) => {
    localStorage.clear();
    if (stored !== null) localStorage.setItem(STORAGE_KEYS.autoSync, stored);
    expect(load_auto_sync_enabled()).toBe(on);
  });
});

describe("the scheduler", () => {
  let visibility: DocumentVisibilityState;
  let online: boolean;
  let stop: () => void = () => {};

  beforeEach(() => {
    vi.useFakeTimers({ now: T0 });
    visibility = "visible";
    online = true;
    vi.spyOn(document, "visibilityState", "get").mockImplementation(() => visibility);
    vi.spyOn(navigator, "onLine", "get").mockImplementation(() => online);
  });
  afterEach(() => {
    stop();
    vi.restoreAllMocks();
    vi.useRealTimers();
  });

  /**
   * Starts the scheduler with runs that succeed unless `outcomes` says otherwise:
   * false fails the run, "refused" ends it with the server having taken nothing.
   */
  function scheduler(over: Partial<AutoSyncInputs> = {}, outcomes: Array<boolean | SyncRunOutcome> = []) {
    const starts: number[] = [];
    const inputs: AutoSyncInputs = {
      enabled: true,
      signedIn: true,
      registered: true,
      syncing: false,
      queuedRef: { current: 0 },
      runSync: () => {
        starts.push((Date.now() - T0) / 1000);
        const outcome = outcomes.shift();
        if (outcome === false) return Promise.reject(new Error("offline"));
        return Promise.resolve(outcome === "refused" ? "refused" : "ok");
      },
      ...over,
    };
    stop = start_auto_sync(() => inputs);
    return { starts, inputs };
  }
  const seconds = (s: number) => vi.advanceTimersByTimeAsync(s * 1000);
  const set_visibility = (v: DocumentVisibilityState) => {
    visibility = v;
    document.dispatchEvent(new Event("visibilitychange"));
  };

  it("runs at the 10 s check, then at the first tick 5 minutes on", async () => {
    const { starts } = scheduler();
    await seconds(11 * 60);
    expect(starts).toEqual([10, 330, 630]);
  });

  it("runs early for a full queue, no sooner than a minute after the last start", async () => {
    const { starts, inputs } = scheduler();
    await seconds(10);
    inputs.queuedRef!.current = 1000;
    await seconds(120);
    expect(starts).toEqual([10, 90]);
  });

  it("spaces runs 15 minutes apart after four failures and 5 minutes after a success", async () => {
    const { starts } = scheduler({}, [false, false, false, false, false, true]);
    await seconds(80 * 60);
    // One and two failures keep the 5-minute interval, three wait 8, four and five 15, a success 5 again.
    expect(starts.slice(0, 7)).toEqual([10, 330, 630, 1110, 2010, 2910, 3210]);
  });

  // A full queue asks for a run every minute; a server that refuses this
  // device's every block must not get one every minute for as long as it does.
  it("backs off runs the server refused whole as it does failed ones; a run that moved on resets the pause", async () => {
    const refused = (n: number): SyncRunOutcome[] => Array<SyncRunOutcome>(n).fill("refused");
    const { starts } = scheduler({ queuedRef: { current: 1500 } }, ["ok", ...refused(5), "ok", "refused", "ok"]);
    await seconds(50 * 60);
    expect(starts.slice(0, 2)).toEqual([10, 90]);
    // The pauses after the second run and each one after it, in minutes (the checks come every 30 s).
    const pauses = starts.slice(2, 10).map((at, i) => (at - starts[i + 1]!) / 60);
    expect(pauses).toEqual([2, 4, 8, 15, 15, 1, 2, 1]);
  });

  it("starts a run when the connection comes back, once a minute has passed", async () => {
    const { starts } = scheduler();
    await seconds(40);
    window.dispatchEvent(new Event("online"));
    await seconds(60);
    window.dispatchEvent(new Event("online"));
    await seconds(0);
    expect(starts).toEqual([10, 100]);
  });

  it("starts a run when shown after 5 minutes hidden, counting from the earliest hide", async () => {
    const { starts } = scheduler();
    await seconds(20);
    set_visibility("hidden");
    await seconds(100);
    set_visibility("hidden");
    set_visibility("visible");
    await seconds(0);
    expect(starts).toEqual([10]); // hidden only 100 s
    set_visibility("hidden");
    await seconds(10);
    set_visibility("hidden");
    await seconds(200);
    // the regular checks go on while hidden
    expect(starts).toEqual([10, 330]);
    await seconds(90);
    set_visibility("visible"); // hidden 300 s, last start 90 s back
    await seconds(0);
    expect(starts).toEqual([10, 330, 420]);
  });

  it.each<[string, Partial<AutoSyncInputs>, boolean]>([
    ["switched off", { enabled: false }, true],
    ["signed out", { signedIn: false }, true],
    ["unregistered", { registered: false }, true],
    ["a run going", { syncing: true }, true],
    ["offline", {}, false],
  ])("starts nothing while %s, then runs at once when that ends", async (_name, over, connected) => {
    online = connected;
    const { starts, inputs } = scheduler(over);
    await seconds(10 * 60);
    window.dispatchEvent(new Event("online"));
    expect(starts).toEqual([]);
    Object.assign(inputs, { enabled: true, signedIn: true, registered: true, syncing: false });
    online = true;
    await seconds(30);
    expect(starts).toEqual([630]);
  });

  it("stops all checks when stopped", async () => {
    const { starts } = scheduler();
    stop();
    await seconds(600);
    window.dispatchEvent(new Event("online"));
    expect(starts).toEqual([]);
  });
});
