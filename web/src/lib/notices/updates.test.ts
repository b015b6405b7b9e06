import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { set_transport, type EventHandler } from "../native/bridge";
import type { UpdateOffer } from "../native/commands";
import {
  check_for_update,
  download_percent,
  IDLE_UPDATE,
  install_update,
  start_update_checks,
  update_check_backoff,
  update_check_reason,
  update_status_text,
  type UpdateCheck,
  type UpdateState,
} from "./updates";

const MIN = 60_000;
const T0 = Date.parse("2026-03-01T10:00:00Z");
const offer = (version: string): UpdateOffer => ({ rid: 9, currentVersion: "1.0.0", version, date: null, body: null });

/** A fake updater: `check` answers in turn, `install` drives the download events. */
interface FakeUpdater {
  checks: Array<UpdateOffer | null | Error>;
  checked: number;
  install?: (emit: (payload: unknown) => void) => Promise<void>;
  restart?: () => Promise<void>;
  calls: string[];
}

function fake_updater(over: Partial<FakeUpdater> = {}): FakeUpdater {
  const u: FakeUpdater = { checks: [], checked: 0, calls: [], ...over };
  const handlers = new Map<string, EventHandler>();
  set_transport({
    invoke: async (command, args) => {
      u.calls.push(command);
      if (command === "plugin:updater|check") {
        u.checked++;
        const next = u.checks.length > 1 ? u.checks.shift() : u.checks[0];
        if (next instanceof Error) throw next;
        return next ?? null;
      }
      if (command === "plugin:updater|download_and_install") {
        const channel = (args as { onEvent?: number }).onEvent;
        const emit = (payload: unknown) =>
          handlers.get("updater://download")?.({ channel, ...(payload as object) });
        await u.install?.(emit);
        return null;
      }
      if (command === "plugin:process|restart") {
        await u.restart?.();
        return null;
      }
      throw `unexpected ${command}`;
    },
    listen: async (event, handler) => {
      handlers.set(event, handler);
      return () => handlers.delete(event);
    },
  });
  return u;
}

afterEach(() => {
  set_transport(undefined);
  vi.restoreAllMocks();
  vi.useRealTimers();
});

describe("update_check_backoff", () => {
  it("waits 1, 2, 4, 8, 16 and then 30 minutes", () => {
    expect([0, 1, 2, 3, 4, 5, 6, 7, 40].map((f) => update_check_backoff(f) / MIN)).toEqual([1, 1, 2, 4, 8, 16, 30, 30, 30]);
  });
});

describe("update_check_reason", () => {
  const base: UpdateCheck = {
    checking: false,
    lastCheckAt: T0,
    failures: 0,
    online: true,
    now: T0,
    trigger: null,
    mountedAt: T0 - 10 * MIN,
    found: false,
  };
  const at = (minutes: number) => T0 + minutes * MIN;
  it.each<[string, Partial<UpdateCheck>, string | null]>([
    ["29 s after start", { lastCheckAt: null, mountedAt: T0, now: T0 + 29_000 }, null],
    ["30 s after start", { lastCheckAt: null, mountedAt: T0, now: T0 + 30_000 }, "first"],
    ["offline at the first", { lastCheckAt: null, online: false }, null],
    ["a check running", { lastCheckAt: null, checking: true }, null],
    ["an update in hand", { now: at(24 * 60), found: true }, null],
    ["6 h after a good check", { now: at(360) }, "interval"],
    ["just short of 6 h", { now: at(359.9) }, null],
    ["came online without failures", { now: at(300), trigger: "came-online" }, null],
    ["came online 1 min after a failure", { now: at(1), failures: 5, trigger: "came-online" }, "came-online"],
    ["came online 30 s after a failure", { now: at(0.5), failures: 1, trigger: "came-online" }, null],
    ["1 min after one failure", { now: at(1), failures: 1 }, "retry"],
    ["15 min after five failures", { now: at(15), failures: 5 }, null],
    ["16 min after five failures", { now: at(16), failures: 5 }, "retry"],
    ["offline after failures", { now: at(60), failures: 2, online: false }, null],
  ])("%s", (_name, over, reason) => {
    expect(update_check_reason({ ...base, ...over })).toBe(reason);
  });
});

describe("check_for_update", () => {
  it.each<[string, UpdateOffer | null | Error, UpdateState]>([
    ["an offer", offer("1.2.0"), { status: "available", version: "1.2.0", update: offer("1.2.0") }],
    ["nothing", null, IDLE_UPDATE],
    ["a failure", new Error("no route"), { status: "check-failed", message: "Could not check for updates: no route" }],
    ["a bare failure", new Error(""), { status: "check-failed", message: "Could not check for updates." }],
  ])("answers %s", async (_name, answer, state) => {
    fake_updater({ checks: [answer] });
    expect(await check_for_update()).toEqual(state);
  });
});

describe("install_update", () => {
  it.each([
    [0, 0, null],
    [1, 200, 1], // 0.5 rounds up
    [2, 300, 1],
    [150, 100, 100],
    [5, -1, null],
  ])("%i of %i bytes is %s percent", (done, total, percent) => {
    expect(download_percent(done, total)).toBe(percent);
  });

  it("reports the download, says installed only after the updater verified it, then restarts", async () => {
    const seen: UpdateState[] = [];
    const u = fake_updater({
      install: async (emit) => {
        emit({ event: "Started", data: { contentLength: 300 } });
        emit({ event: "Progress", data: { chunkLength: 100 } });
        emit({ event: "Progress", data: { chunkLength: 200 } });
        emit({ event: "Finished", data: {} });
        // verifying and installing happen here: nothing may say "ready" yet
        expect(seen.map((s) => s.status)).not.toContain("ready");
      },
    });
    const final = await install_update(offer("1.2.0"), (s) => seen.push(s));
    expect(seen).toEqual([
      { status: "downloading", percent: null },
      { status: "downloading", percent: null },
      { status: "downloading", percent: 33 },
      { status: "downloading", percent: 100 },
      { status: "ready" },
    ]);
    expect(final).toEqual({ status: "ready" });
    expect(u.calls).toEqual(["plugin:updater|download_and_install", "plugin:process|restart"]);
  });

  it("without a total size shows no percentage", async () => {
    const seen: UpdateState[] = [];
    fake_updater({ install: async (emit) => emit({ event: "Progress", data: { chunkLength: 10 } }) });
    await install_update(offer("1.2.0"), (s) => seen.push(s));
    expect(seen.slice(0, 2)).toEqual([
      { status: "downloading", percent: null },
      { status: "downloading", percent: null },
    ]);
  });

  it.each<[string, Partial<FakeUpdater>, UpdateState]>([
    [
      "a bad signature",
      { install: () => Promise.reject(new Error("signature does not verify")) },
      { status: "error", message: "Update failed: signature does not verify" },
    ],
    ["a bare failure", { install: () => Promise.reject(null) }, { status: "error", message: "Update failed." }],
    [
      "a restart that fails after a good install",
      { restart: () => Promise.reject(new Error("no process")) },
      { status: "installed", message: "Update installed — restart Kelvara Time to use the new version." },
    ],
  ])("answers %s", async (_name, over, final) => {
    const u = fake_updater(over);
    expect(await install_update(offer("1.2.0"), () => {})).toEqual(final);
    expect(u.calls.includes("plugin:process|restart")).toBe(final.status === "installed");
  });
});

describe("the schedule", () => {
  let online: boolean;
  let state: UpdateState;
  let stop = () => {};
  beforeEach(() => {
    vi.useFakeTimers({ now: T0 });
    online = true;
    state = IDLE_UPDATE;
    vi.spyOn(navigator, "onLine", "get").mockImplementation(() => online);
  });
  afterEach(() => stop());

  function schedule() {
    const checks = start_update_checks(() => ({ state, onState: (s) => (state = s) }));
    stop = checks.stop;
    return checks;
  }
  const seconds = (s: number) => vi.advanceTimersByTimeAsync(s * 1000);

  it("checks first at 30 s, then every 6 hours", async () => {
    const u = fake_updater({ checks: [null] });
    schedule();
    await seconds(29);
    expect(u.checked).toBe(0);
    await seconds(1);
    expect(u.checked).toBe(1);
    await seconds(6 * 3600 - 30);
    expect(u.checked).toBe(1);
    await seconds(30);
    expect(u.checked).toBe(2);
  });

  it("retries failures after 1, 2, 4, 8, 16, 30 and 30 minutes, and the connection's return after a minute", async () => {
    const u = fake_updater({ checks: [new Error("down")] });
    schedule();
    const times: number[] = [];
    for (let s = 0; s < 100 * 60; s += 30) {
      const before = u.checked;
      await seconds(30);
      if (u.checked > before) times.push((Date.now() - T0) / MIN);
    }
    const gaps = times.slice(1).map((t, i) => t - times[i]);
    expect(gaps.slice(0, 7)).toEqual([1, 2, 4, 8, 16, 30, 30]);
    expect(state.status).toBe("check-failed");

    const before = u.checked;
    await seconds(60);
    window.dispatchEvent(new Event("online"));
    await seconds(0);
    expect(u.checked).toBe(before + 1);
  });

  it.each<[string, UpdateState]>([
    ["available", { status: "available", version: "1.2.0", update: offer("1.2.0") }],
    ["downloading", { status: "downloading", percent: 40 }],
    ["ready", { status: "ready" }],
    ["installed", { status: "installed", message: "x" }],
  ])("stands still while an update is %s, and while offline", async (_name, held) => {
    const u = fake_updater({ checks: [null] });
    state = held;
    schedule();
    await seconds(7 * 3600);
    expect(u.checked).toBe(0);
    state = IDLE_UPDATE;
    online = false;
    await seconds(3600);
    expect(u.checked).toBe(0);
    online = true;
    await seconds(30);
    expect(u.checked).toBe(1);
  });

  it("checks when asked, also offline, showing checking and counting for the schedule", async () => {
    const u = fake_updater({ checks: [offer("1.3.0")] });
    online = false;
    const checks = schedule();
    const seen: string[] = [];
    const answer = checks.check_now();
    seen.push(state.status);
    expect(await answer).toMatchObject({ status: "available", version: "1.3.0" });
    seen.push(state.status);
    expect(seen).toEqual(["checking", "available"]);
    expect(u.checked).toBe(1);
  });

  // A check that was slow to answer must not undo what began after it.
  it.each([
    ["an install", "install"],
    ["a newer check", "check"],
  ])("drops a background answer that arrives after %s began", async (_name, next) => {
    let answer_first: (offer: UpdateOffer) => void = () => {};
    let finish_download: () => void = () => {};
    let checks_asked = 0;
    set_transport({
      invoke: (command) => {
        if (command === "plugin:updater|check") {
          checks_asked += 1;
          if (checks_asked === 1) return new Promise((resolve) => (answer_first = resolve));
          return Promise.resolve(offer("1.4.0"));
        }
        if (command === "plugin:updater|download_and_install") {
          return new Promise((resolve) => (finish_download = () => resolve(null)));
        }
        return Promise.resolve(null);
      },
      listen: async () => () => {},
    });
    const checks = schedule();
    await seconds(30); // the background check is under way
    state = { status: "available", version: "1.4.0", update: offer("1.4.0") };
    if (next === "install") {
      void checks.install(offer("1.4.0"));
      expect(state).toEqual({ status: "downloading", percent: null });
    } else {
      expect(await checks.check_now()).toMatchObject({ status: "available", version: "1.4.0" });
    }
    const held = state;
    answer_first(offer("1.3.0"));
    await seconds(0);
    expect(state).toBe(held);
    finish_download();
  });

  it("leaves an install in progress alone when asked to check", async () => {
    const u = fake_updater({ checks: [offer("1.3.0")] });
    state = { status: "downloading", percent: 10 };
    expect(await schedule().check_now()).toEqual({ status: "downloading", percent: 10 });
    expect(u.checked).toBe(0);
  });
});

describe("update_status_text", () => {
  it.each<[UpdateState, string]>([
    [IDLE_UPDATE, "This build is up to date."],
    [{ status: "available", version: "1.2.0", update: offer("1.2.0") }, "Version 1.2.0 is available."],
    [{ status: "checking" }, "Checking for updates…"],
    [{ status: "downloading", percent: null }, "Downloading the update…"],
    [{ status: "downloading", percent: 7 }, "Downloading the update… 7%"],
    [{ status: "ready" }, "Update installed — restarting."],
    [{ status: "check-failed", message: "x" }, "Could not reach the update server. Retrying in the background."],
    [{ status: "error", message: "Update failed: disk full" }, "Update failed: disk full"],
    [{ status: "installed", message: "Update installed — restart." }, "Update installed — restart."],
  ])("%j", (state, text) => {
    expect(update_status_text(state)).toBe(text);
  });
});
