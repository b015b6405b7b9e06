import { afterEach, describe, expect, it } from "vitest";
import {
  clean_blocklist,
  FOCUS_CONFLICT_FOREIGN,
  FOCUS_CONFLICT_OTHER_DEVICE,
  FOCUS_CONFLICT_REJECTED,
  focus_start_body,
  focus_stop_end,
  sync_focus_sessions,
} from "./focus_sync";
import { set_transport } from "../native/bridge";
import type { FocusSession } from "../native/records";
import type { RecordSyncResult } from "./timer_sync";

function session(over: Partial<FocusSession> = {}): FocusSession {
  return {
    id: "0b9c7c1e-31a4-4c55-9f0e-2b8f6f1a9d10",
    startedAt: "2026-03-01T10:00:00Z",
    endedAt: "2026-03-01T10:25:00Z",
    plannedMinutes: 25,
    blocklist: [{ ruleType: "app", matchValue: "Slack" }],
    outcome: "completed",
    distractionCount: 2,
    deviceId: "dev-1",
    createdAt: "2026-03-01T10:00:00Z",
    synced: false,
    ...over,
  };
}

describe("clean_blocklist", () => {
  it("trims values, drops blank ones and keeps order and duplicates", () => {
    expect(
      clean_blocklist([
        { ruleType: "app", matchValue: "  Slack " },
        { ruleType: "domain", matchValue: "" },
        { ruleType: "domain", matchValue: " \t " },
        { ruleType: "domain", matchValue: "news.example" },
        { ruleType: "app", matchValue: "Slack" },
      ]),
    ).toEqual([
      { ruleType: "app", matchValue: "Slack" },
      { ruleType: "domain", matchValue: "news.example" },
      { ruleType: "app", matchValue: "Slack" },
    ]);
  });
});

describe("focus_start_body", () => {
  it.each([
    [session(), '{"id":"0b9c7c1e-31a4-4c55-9f0e-2b8f6f1a9d10","blocklist":[{"ruleType":"app","matchValue":"Slack"}],"plannedMinutes":25,"deviceId":"dev-1","startedAt":"2026-03-01T10:00:00Z"}'],
    [session({ blocklist: [], plannedMinutes: null, deviceId: null }), '{"id":"0b9c7c1e-31a4-4c55-9f0e-2b8f6f1a9d10","startedAt":"2026-03-01T10:00:00Z"}'],
  ])("sends the session's fields and its own start time", (s, text) => {
    expect(JSON.stringify(focus_start_body(s))).toBe(text);
  });
});

describe("focus_stop_end", () => {
  it.each([
    ["2026-03-01T10:25:00Z", "2026-03-01T10:25:00Z"],
    ["2026-03-01T10:00:00Z", null], // no length: the server ends it at its own clock
    [null, null],
  ])("end %j sends %j", (endedAt, sent) => {
    expect(focus_stop_end(session({ endedAt }))).toBe(sent);
  });
});

// ---------------------------------------------------------------------------
// Which session the server's current one is, once the ended ones went up

interface StopReply {
  status: number;
  statusText: string;
  body: string;
}

/**
 * A server holding at most one running session (`current`), reached through
 * the shell's web requests, and a store whose unsynced sessions are `unsynced`.
 * A stop is answered with `stop` when given, else it ends the current session.
 */
function fake_device(unsynced: FocusSession[], current: string | null, stop: StopReply | null) {
  const sent: string[] = [];
  const marked: string[][] = [];
  const requests = new Map<number, { method: string; path: string; body: Record<string, unknown> }>();
  const answer = (method: string, path: string, body: Record<string, unknown>): [number, string, unknown] => {
    if (method === "GET") return [200, "OK", { session: current === null ? null : { id: current, endedAt: null } }];
    if (path.endsWith("/focus/stop")) {
      if (stop) return [stop.status, stop.statusText, stop.body];
      current = null;
      return [200, "OK", {}];
    }
    if (current !== null && current !== body.id) {
      return [409, "Conflict", { code: "FOCUS_ALREADY_RUNNING", message: "Another focus session is already running." }];
    }
    current = String(body.id);
    return [201, "Created", { session: { id: body.id, endedAt: null } }];
  };
  const replies = new Map<number, [number, string, unknown]>();
  set_transport({
    invoke: async (command, args) => {
      const a = args as { ids: string[]; rid: number; clientConfig: { method: string; url: string; data: string | null } };
      switch (command) {
        case "list_unsynced_focus_sessions_cmd":
          return unsynced;
        case "mark_focus_sessions_synced_cmd":
          marked.push(a.ids);
          return null;
        case "plugin:http|fetch": {
          const { method, url, data } = a.clientConfig;
          const rid = requests.size + 1;
          const path = new URL(url).pathname;
          requests.set(rid, { method, path, body: data ? JSON.parse(data) : {} });
          sent.push(`${method} ${path.replace("/api/v1", "")}`);
          return rid;
        }
        case "plugin:http|fetch_send": {
          const r = requests.get(a.rid)!;
          replies.set(a.rid, answer(r.method, r.path, r.body));
          const [status, statusText] = replies.get(a.rid)!;
          return { status, statusText, url: "", headers: [], rid: a.rid };
        }
        case "plugin:http|fetch_read_body": {
          const body = replies.get(a.rid)![2];
          return [...new TextEncoder().encode(typeof body === "string" ? body : JSON.stringify(body))];
        }
        default:
          return null; // the page's log lines
      }
    },
    listen: async () => () => {},
  });
  return { sent, marked };
}

describe("sync_focus_sessions: the server's current session", () => {
  afterEach(() => set_transport(undefined));

  const settings = { apiUrl: "https://sync.example", token: "t" } as Parameters<typeof sync_focus_sessions>[0];
  // Published while it ran, ended here since; a new one runs here now; another device's.
  const published = session({ id: "11111111-1111-4111-8111-111111111111" });
  const running = session({ id: "22222222-2222-4222-8222-222222222222", startedAt: "2026-03-01T11:00:00Z", endedAt: null });
  const OTHER = "33333333-3333-4333-8333-333333333333";
  const notFound: StopReply = { status: 404, statusText: "Not Found", body: "" };
  const closed: StopReply = { status: 422, statusText: "Unprocessable Entity", body: '{"message":"Sessions cannot be ended now."}' };
  const coded: StopReply = { status: 409, statusText: "Conflict", body: '{"code":"LOCKED","message":"Locked."}' };
  const result = (over: Partial<RecordSyncResult>): RecordSyncResult => ({ uploaded: 0, pushedRunning: 0, rejected: [], conflict: null, ...over });

  it.each([
    // A refused stop leaves this device's own session current there: reported
    // with that session, never as another device's, and a new one still offered.
    ["own, stop refused without a body", [published], published.id, notFound,
      result({ rejected: ["Not Found"] }), ["GET /focus/current", "POST /focus/stop"]],
    ["own, stop refused with a message", [published], published.id, closed,
      result({ rejected: ["Sessions cannot be ended now."] }), ["GET /focus/current", "POST /focus/stop"]],
    ["own, stop refused, a new one running", [published, running], published.id, notFound,
      result({ rejected: ["Not Found"], conflict: FOCUS_CONFLICT_REJECTED }), ["GET /focus/current", "POST /focus/stop", "POST /focus/start"]],
    ["own, stop refused with a code, a new one running", [published, running], published.id, coded,
      result({ rejected: ["Locked."], conflict: FOCUS_CONFLICT_REJECTED }), ["GET /focus/current", "POST /focus/stop", "POST /focus/start"]],
    ["own, stop goes through, a new one running", [published, running], published.id, null,
      result({ uploaded: 1, pushedRunning: 1 }), ["GET /focus/current", "POST /focus/stop", "POST /focus/start"]],
    // What stays as it was.
    ["the running one", [running], running.id, null,
      result({ pushedRunning: 1 }), ["GET /focus/current"]],
    ["another device's, one running here", [running], OTHER, null,
      result({ conflict: FOCUS_CONFLICT_OTHER_DEVICE }), ["GET /focus/current"]],
    ["another device's, none running here", [published], OTHER, null,
      result({ rejected: ["Another focus session is already running."], conflict: FOCUS_CONFLICT_FOREIGN }), ["GET /focus/current", "POST /focus/start"]],
    ["none, one running here", [running], null, null,
      result({ pushedRunning: 1 }), ["GET /focus/current", "POST /focus/start"]],
  ] as const)("%s", async (_, unsynced, current, stop, expected, requests) => {
    const device = fake_device([...unsynced], current, stop);
    expect(await sync_focus_sessions(settings)).toEqual(expected);
    expect(device.sent).toEqual(requests);
    expect(device.marked).toEqual(expected.uploaded > 0 ? [[published.id]] : []);
  });
});
