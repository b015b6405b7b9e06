import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ActivitySyncResult } from "./activity_sync";
import { start_auto_sync } from "./auto_sync";
import { SessionExpiredError } from "./server";
import {
  type ControllerServices,
  type ControllerSetters,
  FOCUS_SESSION_TEXTS,
  make_sync_controller,
  new_session_state,
  PULSE_SIGN_IN_NOTICE,
  SIGNED_OUT_LOCALLY,
  SIGNED_OUT_PULSE_NOTICE,
  SIGNED_OUT_REVOKED,
  server_sentence,
  TIME_ENTRY_TEXTS,
} from "./sync_controller";
import { type DeviceProfile, KEYRING_LOCKED_SAVE_TEXT, KeyringLockedError, type SyncSettings } from "./sync_settings";
import { empty_record_sync_result } from "./timer_sync";

const SIGNED_IN: SyncSettings = {
  apiUrl: "http://127.0.0.1:3000",
  token: "tok-1",
  deviceId: "dev-1",
  deviceName: "Desk",
  timezone: "Europe/Oslo",
};

const UPLOAD: ActivitySyncResult = {
  uploaded: 0,
  excludedLocally: 0,
  excludedByServer: 0,
  ruleRefreshError: null,
  privacy: { count: 2, refreshedAt: "2026-12-16T10:00:00.000Z" },
  refused: [],
  stoppedBy: null,
};

const FIELDS = [
  "settings", "deviceInfo", "account", "syncing", "registering", "manualEntry", "cloudMsg", "sessionExpired",
  "privacy", "privacyError", "lastSync", "cachedProjects", "timerMsg", "focusMsg", "cached", "pulseNotice", "signingOut",
] as const;

/** A root of plain fields whose every write and every service call lands in one log, in order. */
function harness(services: Partial<ControllerServices> = {}, settings: SyncSettings = SIGNED_IN, loaded = true) {
  const log: string[] = [];
  const state: Record<string, unknown> = { cloudMsg: "untouched", timerMsg: "untouched", settings };
  const set = {} as Record<string, (value: unknown) => void>;
  for (const field of FIELDS) {
    set[field] = (value) => {
      state[field] = typeof value === "function" ? (value as (prev: unknown) => unknown)(state[field]) : value;
      log.push(`${field}=${JSON.stringify(state[field])}`);
    };
  }
  const step = <T>(name: string, answer: T) => async (..._: unknown[]) => {
    log.push(name);
    return answer;
  };
  const saved: SyncSettings[] = [];
  const settingsRef = { current: settings };
  const deviceInfoRef: { current: DeviceProfile | null } = { current: { name: "Lab PC", os: "Linux", timezone: "Europe/Oslo" } };
  const session = new_session_state();
  const controller = make_sync_controller(
    {
      set: set as unknown as ControllerSetters,
      settingsRef,
      deviceInfoRef,
      settingsLoadedRef: { current: loaded },
      poll_status: step("poll", undefined),
      refresh_timer: step("refresh_timer", undefined),
      refreshFocus: step("refreshFocus", undefined),
      notify_once: async (category, key) => void log.push(`notify ${category} ${key}`),
      services: {
        token_needs_renewal: () => false,
        save_sync_settings: async (s, options) => {
          options?.before_write?.();
          saved.push(s);
          log.push(`save ${s.token}`);
        },
        sync_activity: step("upload", UPLOAD),
        store_last_sync: () => {},
        load_notifications_enabled: () => false,
        fetch_goal_progress: step("goals", { goals: [] }),
        refresh_projects: step("projects", []),
        sync_time_entries: step("entries", empty_record_sync_result()),
        sync_focus_sessions: step("sessions", empty_record_sync_result()),
        fetch_pulse: step("pulse", { date: "2026-12-16" } as never),
        // A write of what the page keeps, not a request: logged like a field.
        forget_pulse_cache: () => void log.push("pulseCache=forgotten"),
        request_privacy_refresh: step("rules", { count: 3, refreshedAt: null }),
        read_privacy_status: step("rule status", { count: 1, refreshedAt: null }),
        sign_out_on_server: step("revoke", true),
        register_device: step("register", { id: "dev-new" }),
        now: () => new Date("2026-12-16T12:00:00.000Z"),
        ...services,
      },
    },
    session,
  );
  return { controller, log, state, saved, settingsRef, deviceInfoRef };
}

type Controller = ReturnType<typeof harness>["controller"];

const calls = (log: string[]) => log.filter((line) => !line.includes("="));

describe("a sync run", () => {
  it("uploads, then closes with projects, entries, sessions and the Pulse, and clears the busy flag last", async () => {
    const { controller, log, state } = harness();
    await controller.runSync({ silent: false });
    expect(calls(log)).toEqual([
      "save tok-1", "upload", "poll", "projects", "entries", "refresh_timer", "sessions", "refreshFocus", "pulse",
    ]);
    expect(log[0]).toBe("syncing=true");
    expect(log.at(-1)).toBe("syncing=false");
    expect(state.cloudMsg).toEqual({ kind: "ok", text: "Nothing to sync." });
    expect(state.lastSync).toBe("2026-12-16T12:00:00.000Z");
    expect(state.privacy).toEqual(UPLOAD.privacy);
  });

  it.each([
    [{ uploaded: 1, excludedLocally: 0, excludedByServer: 0 }, "ok", "Synced 1 block."],
    [
      { uploaded: 3, excludedLocally: 2, excludedByServer: 1 },
      "error",
      "Synced 3 blocks. 2 kept private by your rules — never uploaded. The server also dropped 1 — your local rules were out of date.",
    ],
    [{ uploaded: 0, excludedLocally: 1, excludedByServer: 0 }, "ok", "Nothing to sync. 1 kept private by your rules — never uploaded."],
  ])("reports %j", async (counts, kind, text) => {
    const { controller, state } = harness({ sync_activity: async () => ({ ...UPLOAD, ...counts }) });
    await controller.runSync({ silent: false });
    expect(state.cloudMsg).toEqual({ kind, text });
  });

  it("a silent run keeps the status line, except for an expired session; a failed run still closes", async () => {
    const quiet = harness();
    await quiet.controller.runSync({ silent: true });
    expect(quiet.state.cloudMsg).toBe("untouched");
    expect(quiet.state.lastSync).toBeDefined();

    const offline = harness({ sync_activity: async () => Promise.reject(new Error("Could not reach the server.")) });
    await expect(offline.controller.runSync({ silent: true })).rejects.toThrow("Could not reach the server.");
    expect(offline.state.cloudMsg).toBe("untouched");
    expect(offline.state.lastSync).toBeUndefined();
    expect(calls(offline.log).slice(-6)).toEqual(["projects", "entries", "refresh_timer", "sessions", "refreshFocus", "pulse"]);
    expect(offline.log.at(-1)).toBe("syncing=false");

    const expired = new SessionExpiredError("expired", "Your session has expired.");
    const gone = harness({ sync_activity: async () => Promise.reject(expired) });
    await expect(gone.controller.runSync({ silent: true })).rejects.toBe(expired);
    expect(gone.state.sessionExpired).toBe(true);
    expect(gone.state.cloudMsg).toEqual({ kind: "error", text: "Your session has expired." });
  });

  it("renews a token that is about to run out; the upload and the record reporters use the new one", async () => {
    const used: string[] = [];
    const record = (name: string, answer: unknown) => async (s: SyncSettings) => {
      used.push(`${name} ${s.token}`);
      return answer as never;
    };
    const { controller, state, saved, settingsRef } = harness({
      token_needs_renewal: () => true,
      renew_session_token: async () => "tok-2",
      sync_activity: record("upload", UPLOAD),
      sync_time_entries: record("entries", empty_record_sync_result()),
      sync_focus_sessions: record("sessions", empty_record_sync_result()),
    });
    await controller.runSync({ silent: true });
    expect(used).toEqual(["upload tok-2", "entries tok-2", "sessions tok-2"]);
    expect((state.settings as SyncSettings).token).toBe("tok-2");
    expect(settingsRef.current.token).toBe("tok-2");
    expect(saved.map((s) => s.token)).toEqual(["tok-2", "tok-2"]);
  });

  it("asks for goal progress only after a successful run with notifications on; a failure there leaves no trace", async () => {
    const goal = { id: "g1", active: true, status: "hit", actual: 5, target: 4, periodStart: "2026-12-14", kind: "sessions", comparator: "gte", period: "week" };
    const on = harness({ load_notifications_enabled: () => true, fetch_goal_progress: async () => ({ goals: [goal as never] }) });
    await on.controller.runSync({ silent: false });
    expect(calls(on.log)).toContain("notify goal g1:2026-12-14:hit");
    expect(calls(on.log).indexOf("notify goal g1:2026-12-14:hit")).toBeLessThan(calls(on.log).indexOf("projects"));

    const off = harness();
    await off.controller.runSync({ silent: false });
    expect(calls(off.log)).not.toContain("goals");

    const broken = harness({ load_notifications_enabled: () => true, fetch_goal_progress: async () => Promise.reject(new Error("500")) });
    await expect(broken.controller.runSync({ silent: false })).resolves.toBe("ok");
    expect(broken.state.cloudMsg).toEqual({ kind: "ok", text: "Nothing to sync." });
  });

  it("reports record uploads: nothing keeps the line, a conflict is an error after the count", async () => {
    const { controller, state } = harness({
      sync_focus_sessions: async () => ({ uploaded: 2, pushedRunning: 1, rejected: ["bad end"], conflict: "Another device." }),
    });
    await controller.runSync({ silent: false });
    expect(state.timerMsg).toBe("untouched");
    expect(state.focusMsg).toEqual({
      kind: "error",
      text: "Synced 2 focus sessions. Running focus session published. One session was not accepted: bad end. Another device.",
    });
  });
});

describe("sign-out", () => {
  it("a run under way when the user signs out finishes before the revocation and writes nothing of the old session", async () => {
    let finishUpload!: () => void;
    const h = harness({
      sync_activity: (s) => {
        h.log.push(`upload ${s.token}`);
        return new Promise((resolve) => (finishUpload = () => resolve({ ...UPLOAD, uploaded: 4 })));
      },
    });
    const run = h.controller.runSync({ silent: false });
    await Promise.resolve();
    await Promise.resolve();
    const signOut = h.controller.onSignOut();
    // Ended in the page before anything is awaited.
    expect((h.state.settings as SyncSettings).token).toBe("");
    expect(h.settingsRef.current.token).toBe("");
    const afterSignOut = h.saved.length;
    finishUpload();
    await Promise.all([run, signOut]);
    expect(h.saved.slice(afterSignOut).map((s) => s.token)).toEqual([""]);
    const order = calls(h.log);
    expect(order.indexOf("upload tok-1")).toBeLessThan(order.indexOf("revoke"));
    expect(h.state.cached).toBeNull();
    expect(h.state.lastSync).toBeUndefined();
    expect(h.state.syncing).toBe(false);
    expect(order).not.toContain("pulse");
    expect(h.state.cloudMsg).toEqual({ kind: "ok", text: "Signed out. This device's access has been revoked on the server." });
  });

  // Sync now, the tray and the automatic sync all start runs through runSync.
  it("starts no run while the logout request is under way, and nothing after it carries or stores the old token", async () => {
    let answerLogout!: (revoked: boolean) => void;
    const h = harness({
      sign_out_on_server: (s) => {
        h.log.push(`revoke ${s.token}`);
        return new Promise((resolve) => (answerLogout = resolve));
      },
      sync_activity: async (s) => {
        h.log.push(`upload ${s.token}`);
        return UPLOAD;
      },
    });
    const signOut = h.controller.onSignOut();
    await Promise.resolve();
    await h.controller.runSync({ silent: true });
    await h.controller.runSync({ silent: false });
    answerLogout(true);
    await signOut;
    expect(calls(h.log)).toEqual(["revoke tok-1", "save "]);
    expect(h.saved.map((s) => s.token)).toEqual([""]);
    expect(h.state.signingOut).toBe(false);
  });

  it("a save of a run that a sign-out overtook writes nothing", async () => {
    let letSave!: () => void;
    const saves: SyncSettings[] = [];
    const gate = new Promise<void>((resolve) => (letSave = resolve));
    let first = true;
    const services = {
      save_sync_settings: async (s: SyncSettings, options?: { before_write?: () => void }) => {
        if (first) {
          first = false;
          await gate;
        }
        options?.before_write?.();
        saves.push(s);
      },
    };
    const g = harness(services);
    const run = g.controller.runSync({ silent: false });
    await Promise.resolve();
    const signOut = g.controller.onSignOut();
    letSave();
    await Promise.all([run, signOut]);
    expect(saves.map((s) => s.token)).toEqual([""]);
  });

  it("does nothing before the settings have loaded: no save, no request", async () => {
    const h = harness({}, { apiUrl: "", token: "", deviceId: "", deviceName: "", timezone: "" }, false);
    await h.controller.onSignOut();
    await h.controller.onSignedIn("tok-2", null);
    await h.controller.onRegister();
    await h.controller.runSync({ silent: false });
    expect(calls(h.log)).toEqual([]);
    expect(h.saved).toEqual([]);
  });

  it("signs out locally when the server cannot be reached, keeping the address and the zone", async () => {
    const { controller, state } = harness({ sign_out_on_server: async () => false });
    await controller.onSignOut();
    expect(state.settings).toEqual({ ...SIGNED_IN, token: "", deviceId: "", deviceName: "" });
    expect(state.cloudMsg).toEqual({ kind: "ok", text: SIGNED_OUT_LOCALLY });
    expect(state.pulseNotice).toBe("Signed out. Everything on this computer keeps working.");
  });

  it("stays signed in and says why when the token cannot be removed from the store", async () => {
    const { controller, state, log } = harness({ save_sync_settings: async () => Promise.reject(new Error("Sign-out failed: kept")) });
    await controller.onSignOut();
    expect((state.settings as SyncSettings).token).toBe("tok-1");
    expect(log.filter((line) => line.startsWith("cloudMsg="))).toEqual(['cloudMsg={"kind":"error","text":"Sign-out failed: kept"}']);
    expect(state.cloudMsg).toEqual({ kind: "error", text: "Sign-out failed: kept" });
  });
});

describe("sign-in and registration", () => {
  it("registers the new session's device, then refreshes rules and Pulse with it", async () => {
    const { controller, log, state } = harness({}, { ...SIGNED_IN, token: "", deviceId: "", deviceName: "  " });
    await controller.onSignedIn("tok-9", { email: "a@b.c", timezone: "UTC" });
    expect(calls(log)).toEqual(["save tok-9", "register", "save tok-9", "rules", "pulse"]);
    expect(state.settings).toMatchObject({ token: "tok-9", deviceId: "dev-new", deviceName: "Lab PC" });
    expect(state.cloudMsg).toEqual({ kind: "ok", text: "Signed in. This device is registered as Lab PC." });
    expect(state.registering).toBe(false);
  });

  it("stays signed in when the registration fails, and still refreshes rules and Pulse", async () => {
    const { controller, log, state } = harness(
      { register_device: async () => Promise.reject(new Error("Token rejected.")) },
      { ...SIGNED_IN, token: "" },
    );
    await controller.onSignedIn("tok-9", null);
    expect(state.cloudMsg).toEqual({ kind: "error", text: "Signed in, but could not register this device: Token rejected." });
    expect((state.settings as SyncSettings).token).toBe("tok-9");
    expect(calls(log).slice(-2)).toEqual(["rules", "pulse"]);
  });

  it("says where the device's days are bucketed after a registration", async () => {
    const { controller, state } = harness();
    await controller.onRegister();
    expect(state.cloudMsg).toEqual({ kind: "ok", text: "Registered Desk — days are bucketed by Europe/Oslo." });
    expect(state.manualEntry).toBe(false);
  });
});

// The keyring locked after the settings loaded: every save fails, and each
// action says so instead of going on as if its settings were kept.
describe("with the keyring locked after the load", () => {
  const locked = async () => Promise.reject(new KeyringLockedError(KEYRING_LOCKED_SAVE_TEXT));
  it.each([
    ["a quiet sync run", SIGNED_IN, (c: Controller) => c.runSync({ silent: true }).catch(() => {}), ["projects", "entries", "refresh_timer", "sessions", "refreshFocus", "pulse"]],
    ["a reported sync run", SIGNED_IN, (c: Controller) => c.onSync(), ["projects", "entries", "refresh_timer", "sessions", "refreshFocus", "pulse"]],
    ["a sign-in, whose fresh session is revoked", { ...SIGNED_IN, token: "", deviceId: "" }, (c: Controller) => c.onSignedIn("tok-9", null), ["revoke"]],
    ["a registration", SIGNED_IN, (c: Controller) => c.onRegister(), ["register"]],
  ])("%s says so, uploads nothing and keeps the settings it had", async (_, settings, act, steps) => {
    const { controller, log, state } = harness({ save_sync_settings: locked }, settings);
    await act(controller);
    expect(state.cloudMsg).toEqual({ kind: "error", text: KEYRING_LOCKED_SAVE_TEXT });
    expect(calls(log)).toEqual(steps);
    expect(state.settings).toEqual(settings);
    expect(state.lastSync).toBeUndefined();
  });

  it("a quiet run after the keyring opened takes the message away, and only that message", async () => {
    const { controller, state } = harness();
    state.cloudMsg = { kind: "error", text: KEYRING_LOCKED_SAVE_TEXT };
    await controller.runSync({ silent: true });
    expect(state.cloudMsg).toBeNull();
    state.cloudMsg = { kind: "ok", text: "Settings saved." };
    await controller.runSync({ silent: true });
    expect(state.cloudMsg).toEqual({ kind: "ok", text: "Settings saved." });
  });
});

describe("refreshers", () => {
  it("shows the sign-in notice without a token and sends nothing", async () => {
    const { controller, log, state } = harness({}, { ...SIGNED_IN, token: "   " });
    await controller.refresh_pulse({ ...SIGNED_IN, token: "   " });
    expect(state.pulseNotice).toBe(PULSE_SIGN_IN_NOTICE);
    expect(calls(log)).toEqual([]);
  });

  it("a failed rule refresh shows its text and the stored status", async () => {
    const { controller, state } = harness({ request_privacy_refresh: async () => Promise.reject("HTTP 502") });
    await controller.refreshRules(SIGNED_IN);
    expect(state.privacyError).toBe("HTTP 502");
    expect(state.privacy).toEqual({ count: 1, refreshedAt: null });
  });
});

it.each([
  [TIME_ENTRY_TEXTS, 1, "Synced 1 entry."],
  [TIME_ENTRY_TEXTS, 2, "Synced 2 entries."],
  [FOCUS_SESSION_TEXTS, 1, "Synced 1 focus session."],
  [FOCUS_SESSION_TEXTS, 3, "Synced 3 focus sessions."],
])("the sync line for %#: %s", (texts, n, line) => {
  expect(texts.synced(n)).toBe(line);
});

describe("answers after the session has ended", () => {
  function held<T>() {
    let answer!: (value: T) => void;
    let fail!: (reason: unknown) => void;
    const promise = new Promise<T>((resolve, reject) => ((answer = resolve), (fail = reject)));
    return { promise, answer, fail };
  }
  const PULSE = { date: "2026-12-16", pulse: 70 } as never;
  type Row = [string, keyof ControllerServices, (c: ReturnType<typeof harness>["controller"]) => Promise<unknown>, "answer" | "fail", unknown];

  // Each request is answered only after "Sign out": its answer must change nothing the sign-out left.
  it.each<Row>([
    ["the Pulse refresh's Pulse", "fetch_pulse", (c) => c.refresh_pulse(SIGNED_IN), "answer", PULSE],
    ["the Pulse refresh's failure", "fetch_pulse", (c) => c.refresh_pulse(SIGNED_IN), "fail", new Error("Offline.")],
    ["the start-up account", "fetch_account", (c) => c.refresh_account(SIGNED_IN), "answer", { name: "Ann", email: "a@b.c", timezone: "UTC" }],
    ["the start-up projects", "refresh_projects", (c) => c.refresh_project_cache(SIGNED_IN), "answer", [{ id: "p" }]],
    ["the rule refresh", "request_privacy_refresh", (c) => c.refreshRules(SIGNED_IN), "answer", { count: 9, refreshedAt: null }],
    ["the rule refresh's failure", "request_privacy_refresh", (c) => c.refreshRules(SIGNED_IN), "fail", new Error("502")],
    ["a run's time entries", "sync_time_entries", (c) => c.runSync({ silent: false }), "answer", { ...empty_record_sync_result(), uploaded: 2 }],
    ["a sign-in's Pulse", "fetch_pulse", (c) => c.onSignedIn("tok-2", null), "answer", PULSE],
  ])("%s", async (_, service, start, how, value) => {
    const request = held<unknown>();
    let current: (() => boolean) | undefined;
    const h = harness({
      [service]: (...args: unknown[]) => {
        if (service === "fetch_pulse") current = args[1] as () => boolean;
        return request.promise;
      },
    });
    const work = start(h.controller).catch(() => {});
    await new Promise((resolve) => setTimeout(resolve, 0));
    const signOut = h.controller.onSignOut();
    const left = { ...h.state };
    if (how === "answer") request.answer(value);
    else request.fail(value);
    await Promise.all([work, signOut]);
    for (const field of ["account", "cached", "privacy", "privacyError", "cachedProjects", "timerMsg"]) {
      expect(h.state[field], field).toEqual(left[field]);
    }
    expect(h.state.pulseNotice).toBe("Signed out. Everything on this computer keeps working.");
    // The fetch itself is told not to store what it brings.
    if (current) expect(current()).toBe(false);
  });

  it("a run under way stops at its next page once the user signs out, and the sign-out then goes on", async () => {
    const page = held<void>();
    const pagesSent: number[] = [];
    const h = harness({
      sync_activity: async (_s, options) => {
        for (let n = 1; n <= 50; n++) {
          options?.check?.();
          pagesSent.push(n);
          if (n === 1) await page.promise;
        }
        return UPLOAD;
      },
    });
    const run = h.controller.runSync({ silent: false });
    await new Promise((resolve) => setTimeout(resolve, 0));
    const signOut = h.controller.onSignOut();
    page.answer();
    await Promise.all([run, signOut]);
    expect(pagesSent).toEqual([1]);
    expect(h.state.lastSync).toBeUndefined();
    expect(h.state.cloudMsg).toEqual({ kind: "ok", text: "Signed out. This device's access has been revoked on the server." });
  });

  it.each([
    ["signing out", (c: ReturnType<typeof harness>["controller"]) => c.onSignOut()],
    ["signing in", (c: ReturnType<typeof harness>["controller"]) => c.onSignedIn("tok-2", null)],
  ])("%s forgets the kept Pulse, on screen and in storage, before any request", async (_, act) => {
    const h = harness({ fetch_pulse: async () => Promise.reject(new Error("Could not read today's summary (500).")) });
    h.state.cached = { date: "2026-12-16" };
    await act(h.controller);
    const forgotten = h.log.indexOf("pulseCache=forgotten");
    expect(forgotten).toBeGreaterThan(-1);
    expect(h.log.indexOf("cached=null")).toBeLessThan(forgotten);
    expect(calls(h.log.slice(0, forgotten)).filter((c) => !c.startsWith("save"))).toEqual([]);
    expect(h.state.cached).toBeNull();
  });
});

describe("a run's refused blocks", () => {
  // The server's words are followed by another sentence of the line.
  it.each([
    ["Not Found", "Not Found."],
    ["  no thanks ", "no thanks."],
    ["Logs older than 60 days are not accepted.", "Logs older than 60 days are not accepted."],
    ["Really?!", "Really?!"],
    ['He said "stop."', 'He said "stop."'],
    ["Wait\u2026", "Wait\u2026"],
    ["(see docs.)", "(see docs.)"],
  ])("%j reads %j in a status line", (words, sentence) => {
    expect(server_sentence(words)).toBe(sentence);
  });

  it.each([
    [false, ["No."], { kind: "error", text: "Synced 3 blocks. One block was not accepted and stays on this computer: No." }],
    [true, ["No.", "Too big.", "No."], {
      kind: "error",
      text: "Synced 3 blocks. 2 blocks were not accepted and stay on this computer: No. One block was not accepted and stays on this computer: Too big.",
    }],
    [true, [], "untouched"],
  ])("silent %s, refused %j: %j", async (silent, refused, message) => {
    const h = harness({ sync_activity: async () => ({ ...UPLOAD, uploaded: 3, refused }) });
    await h.controller.runSync({ silent });
    expect(h.state.cloudMsg).toEqual(message);
  });

  // Refusals that nothing accepted afterwards told apart from a refusal of the
  // device: the line says what went up and why the rest did not, never
  // "Nothing to sync.", after a quiet run too.
  it.each([
    [{ uploaded: 0, stoppedBy: "Unknown device." }, "Nothing was accepted. Your activity stays queued until the server takes it; it answered: Unknown device.", false],
    [
      { uploaded: 0, excludedLocally: 2, stoppedBy: "Unknown device." },
      "Nothing was accepted. 2 kept private by your rules — never uploaded. Your activity stays queued until the server takes it; it answered: Unknown device.",
      false,
    ],
    [
      { uploaded: 2000, refused: ["Too old."], stoppedBy: "Unknown device." },
      "Synced 2000 blocks. One block was not accepted and stays on this computer: Too old. The rest stay queued until the server takes them; it answered: Unknown device.",
      true,
    ],
    [{ uploaded: 0, refused: ["Too old."] }, "Nothing was accepted. One block was not accepted and stays on this computer: Too old.", true],
  ])("%j reads %j", async (counts, text, synced) => {
    for (const silent of [false, true]) {
      const h = harness({ sync_activity: async () => ({ ...UPLOAD, ...counts }) });
      await h.controller.runSync({ silent });
      expect(h.state.cloudMsg).toEqual({ kind: "error", text });
      // A run that the server took nothing of has not synced.
      expect(h.state.lastSync !== undefined).toBe(synced);
    }
  });

  it("a quiet run that goes through takes the line of a refused run away, and leaves other lines", async () => {
    let answer: Partial<ActivitySyncResult> = { stoppedBy: "Unknown device." };
    const h = harness({ sync_activity: async () => ({ ...UPLOAD, ...answer }) });
    await h.controller.runSync({ silent: true });
    expect(h.state.cloudMsg).toMatchObject({ kind: "error" });
    answer = { uploaded: 3 };
    await h.controller.runSync({ silent: true });
    expect(h.state.cloudMsg).toBeNull();

    answer = { uploaded: 3, refused: ["Too old."] };
    await h.controller.runSync({ silent: true });
    answer = { uploaded: 1 };
    await h.controller.runSync({ silent: true });
    expect(h.state.cloudMsg).toMatchObject({ text: "Synced 3 blocks. One block was not accepted and stays on this computer: Too old." });
  });
});

// Every step of a sign-in belongs to its session: a sign-out during any of
// them leaves nothing to send with the signed-out token and nothing to show.
describe("a sign-out during a step of the sign-in", () => {
  const ANSWERS = {
    read_device_profile: { name: "Lab PC", os: "Linux", timezone: "UTC" },
    register_device: { id: "dev-2" },
    request_privacy_refresh: { count: 9, refreshedAt: null },
    fetch_pulse: { date: "2026-12-16", pulse: 70 },
  };
  type Step = keyof typeof ANSWERS;

  it.each<[string, Step, "answer" | "fail"]>([
    ["reading the device profile", "read_device_profile", "answer"],
    ["the registration, which then succeeds", "register_device", "answer"],
    ["the registration, which then fails", "register_device", "fail"],
    ["the rule refresh", "request_privacy_refresh", "answer"],
    ["the rule refresh, which then fails", "request_privacy_refresh", "fail"],
    ["the Pulse", "fetch_pulse", "answer"],
  ])("during %s", async (_, step, how) => {
    let release!: () => void;
    const held = new Promise<void>((resolve) => (release = resolve));
    const sent: string[] = [];
    const services = Object.fromEntries(
      Object.entries(ANSWERS).map(([name, answer]) => [
        name,
        async (settings?: SyncSettings) => {
          sent.push(`${name} ${settings?.token ?? ""}`.trim());
          if (name !== step) return answer;
          await held;
          if (how === "fail") throw new Error("Token revoked.");
          return answer;
        },
      ]),
    );
    const h = harness(services, { ...SIGNED_IN, token: "", deviceId: "", deviceName: "" });
    h.deviceInfoRef.current = null;
    const signIn = h.controller.onSignedIn("tok-2", { name: "Bo", email: "b@c.d", timezone: "UTC" });
    for (let i = 0; i < 50 && !sent.some((line) => line.startsWith(step)); i++) await new Promise((r) => setTimeout(r, 0));
    const sentBefore = sent.length;
    const savedBefore = h.saved.length;
    const signOut = h.controller.onSignOut();
    const left = { ...h.state };
    release();
    await Promise.all([signIn, signOut]);

    expect(sent.slice(sentBefore)).toEqual([]);
    expect(h.saved.slice(savedBefore).map((s) => s.token)).toEqual([""]);
    for (const field of ["account", "cached", "privacy", "privacyError", "settings"]) {
      expect(h.state[field], field).toEqual(left[field]);
    }
    expect(h.state.settings).toMatchObject({ token: "", deviceId: "" });
    expect(h.state.pulseNotice).toBe(SIGNED_OUT_PULSE_NOTICE);
    expect(h.state.cloudMsg).toEqual({ kind: "ok", text: SIGNED_OUT_REVOKED });
    expect(h.state.registering).toBe(false);
  });

  it("a registration from Settings refused after a sign-out shows nothing of it", async () => {
    let refuse!: (reason: Error) => void;
    const h = harness({ register_device: () => new Promise((_, reject) => (refuse = reject)) });
    const register = h.controller.onRegister();
    await new Promise((r) => setTimeout(r, 0));
    const signOut = h.controller.onSignOut();
    refuse(new Error("Token revoked."));
    await Promise.all([register, signOut]);
    expect(h.log.filter((line) => line.startsWith("cloudMsg=") && line.includes("Token revoked"))).toEqual([]);
    expect(h.state.cloudMsg).toEqual({ kind: "ok", text: SIGNED_OUT_REVOKED });
  });
});

// The automatic sync fed by the controller itself, over simulated time, with a
// full queue: the scheduler would start a run every minute unless the runs
// tell it to wait.
describe("the automatic sync's back-off, as the runs tell it", () => {
  const T0 = Date.parse("2026-12-16T08:00:00.000Z");
  const at = () => (Date.now() - T0) / 1000;
  let stop: () => void = () => {};
  beforeEach(() => {
    vi.useFakeTimers({ now: T0 });
    vi.spyOn(navigator, "onLine", "get").mockReturnValue(true);
  });
  afterEach(() => {
    stop();
    vi.restoreAllMocks();
    vi.useRealTimers();
  });

  /** The controller over a server whose answer to an upload is `answer()`, driven by the scheduler. */
  function scheduled(answer: () => Partial<ActivitySyncResult> | Error) {
    const uploads: number[] = [];
    const automatic: number[] = [];
    const h = harness({
      sync_activity: async () => {
        uploads.push(at());
        const a = answer();
        if (a instanceof Error) throw a;
        return { ...UPLOAD, ...a };
      },
    });
    stop = start_auto_sync(() => ({
      enabled: true,
      signedIn: true,
      registered: true,
      syncing: h.state.syncing === true,
      queuedRef: { current: 1500 },
      runSync: (options) => {
        automatic.push(at());
        return h.controller.runSync(options);
      },
    }));
    return { h, uploads, automatic };
  }
  const seconds = (s: number) => vi.advanceTimersByTimeAsync(s * 1000);
  const REFUSED_WHOLE = { stoppedBy: "Unknown device." };

  // The first run goes through; the second answers as the row says; the pause
  // before the third is what the scheduler made of it.
  it.each<[string, number, Partial<ActivitySyncResult> | Error]>([
    ["refused whole: nothing up, nothing set aside", 2, REFUSED_WHOLE],
    ["refused whole, some held back by the local rules", 2, { ...REFUSED_WHOLE, excludedLocally: 3 }],
    ["that could not reach the server", 2, new Error("Could not reach the server.")],
    ["refused after taking some", 1, { ...REFUSED_WHOLE, uploaded: 5 }],
    ["refused, with blocks set aside on evidence", 1, { ...REFUSED_WHOLE, refused: ["Too old."] }],
    ["with blocks set aside and the rest taken", 1, { uploaded: 2, refused: ["Too old."] }],
    ["with nothing to sync", 1, {}],
  ])("a quiet run %s: the next one waits %i minute(s)", async (_, minutes, second) => {
    let n = 0;
    const { automatic } = scheduled(() => (++n === 2 ? second : { uploaded: 1 }));
    await seconds(6 * 60);
    expect(automatic.slice(0, 2)).toEqual([10, 90]);
    expect(automatic[2]! - automatic[1]!).toBe(minutes * 60);
  });

  it("\"Sync now\" runs at once during the back-off and moves it neither way, refused or taken", async () => {
    let answer: Partial<ActivitySyncResult> = REFUSED_WHOLE;
    const { h, uploads, automatic } = scheduled(() => answer);
    await seconds(200);
    await h.controller.onSync(); // refused too: no longer pause, and no later one
    await seconds(200);
    answer = { uploaded: 3 };
    await h.controller.onSync(); // taken: the automatic runs do not learn of it
    answer = REFUSED_WHOLE;
    await seconds(1600);
    expect(automatic).toEqual([10, 150, 390, 870, 1770]);
    expect(uploads).toEqual([10, 150, 200, 390, 400, 870, 1770]);
  });
});
