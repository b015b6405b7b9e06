// Goal notices: the server judges each goal's progress; the page turns an active
// goal that was hit, or that is behind pace, into one desktop notice per goal,
// period and status (the notification ledger keeps them once-only).
import { rejection_text } from "../native/bridge";
import { is_success, read_refusal, request_options, server_fetch, api_url } from "./server";
import type { SyncSettings } from "./sync_settings";
import {
  bool_field,
  number_field,
  optional_text_field,
  record_fields,
  RecordShapeError,
  text_field,
} from "./server_records";
import { server_target } from "./timer_sync";

/** One element of the server's goal-progress list, as far as the page reads it. */
export interface GoalProgress {
  id: string;
  active: boolean;
  status: string;
  metric: string;
  metricKey?: string | null;
  comparator: string;
  target: number;
  actual: number;
  period: string;
  periodStart: string;
}

export interface GoalNotice {
  key: string;
  title: string;
  body: string;
}

// Halves go up, as people read "2.5 minutes" as 3.
function round_half_up(value: number): number {
  return Math.floor(value + 0.5);
}

/** "45s", "1m", "2h", "1h 30m": a length in seconds as a notice shows it. */
export function goal_duration_text(seconds: number): string {
  const s = Math.max(0, round_half_up(seconds));
  if (s < 60) return `${s}s`;
  let h = Math.floor(s / 3600);
  let m = round_half_up((s - h * 3600) / 60);
  if (m === 60) {
    h += 1;
    m = 0;
  }
  if (h === 0) return `${m}m`;
  if (m === 0) return `${h}h`;
  return `${h}h ${m}m`;
}

function is_pulse(goal: GoalProgress): boolean {
  return goal.metric === "pulse";
}

function value_text(goal: GoalProgress, value: number): string {
  return is_pulse(goal) ? String(value) : goal_duration_text(value);
}

/** "Pulse ≤ 40 today", "Deep work ≥ 2h this week". */
export function goal_description(goal: GoalProgress): string {
  const label = is_pulse(goal) ? "Pulse" : (goal.metricKey ?? goal.metric);
  const comparator = goal.comparator === "lte" ? "≤" : "≥";
  const period = goal.period === "week" ? "this week" : "today";
  return `${label} ${comparator} ${value_text(goal, goal.target)} ${period}`;
}

function is_number(value: unknown): value is number {
  return typeof value === "number" && Number.isFinite(value);
}

/** The notices of the goals that were hit or are behind, in the goals' order. */
export function goal_notices(goals: readonly GoalProgress[]): GoalNotice[] {
  const notices: GoalNotice[] = [];
  for (const goal of goals) {
    if (goal?.active !== true || (goal.status !== "hit" && goal.status !== "behind")) continue;
    // A notice saying "done at NaN" tells the user nothing; such a goal waits for
    // a reply that carries its numbers.
    if (!is_number(goal.actual) || !is_number(goal.target)) continue;
    const hit = goal.status === "hit";
    const description = goal_description(goal);
    const reached = value_text(goal, goal.actual);
    notices.push({
      key: `${goal.id}:${goal.periodStart}:${goal.status}`,
      title: hit ? "Goal hit" : "Goal behind pace",
      body: hit ? `${description} — done at ${reached}.` : `${description} is at ${reached}.`,
    });
  }
  return notices;
}

export interface GoalProgressReply {
  goals: GoalProgress[];
}

/** One goal of the server's progress list. */
export function read_goal_progress(value: unknown): GoalProgress {
  const fields = record_fields(value, "goal");
  return {
    id: text_field(fields, "id", "goal"),
    active: bool_field(fields, "active", "goal", false),
    status: text_field(fields, "status", "goal"),
    metric: text_field(fields, "metric", "goal"),
    metricKey: optional_text_field(fields, "metricKey", "goal"),
    comparator: text_field(fields, "comparator", "goal"),
    target: number_field(fields, "target", "goal"),
    actual: number_field(fields, "actual", "goal"),
    period: text_field(fields, "period", "goal"),
    periodStart: text_field(fields, "periodStart", "goal"),
  };
}

// The goals that read; a goal of another shape gives no notice, and the others still do.
function readable_goals(list: unknown[]): GoalProgress[] {
  const goals: GoalProgress[] = [];
  for (const item of list) {
    try {
      goals.push(read_goal_progress(item));
    } catch (error) {
      if (!(error instanceof RecordShapeError)) throw error;
    }
  }
  return goals;
}

/** The server's goal progress; fails with a text that the caller drops. */
export async function fetch_goal_progress(settings: SyncSettings): Promise<GoalProgressReply> {
  const target = server_target(settings, "Sign in to check goal progress.");
  let reply;
  try {
    reply = await server_fetch(api_url(target.base, "/goals/progress"), request_options("GET", target.token));
  } catch (reason) {
    throw reason instanceof Error ? reason : new Error(rejection_text(reason));
  }
  if (!is_success(reply.status)) throw new Error((await read_refusal(reply)).message);
  let parsed: unknown = null;
  try {
    parsed = JSON.parse(await reply.text());
  } catch {
    parsed = null;
  }
  if (!parsed || typeof parsed !== "object" || Array.isArray(parsed) || !Array.isArray((parsed as { goals?: unknown }).goals)) {
    throw new Error("The server did not return goal progress.");
  }
  return { goals: readable_goals((parsed as { goals: unknown[] }).goals) };
}
