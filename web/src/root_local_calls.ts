// The local calls the root makes for the timer, focus sessions and privacy
// status, in one place the root reaches.
import { commands } from "./lib/commands";
import type { FocusRule, PrivacyStatus } from "./lib/records";

const clean = (list: FocusRule[]) =>
  list.map((r) => ({ ruleType: r.ruleType, matchValue: r.matchValue.trim() })).filter((r) => r.matchValue !== "");

export const local_calls = {
  read_privacy_status: async (): Promise<PrivacyStatus> => {
    try {
      return await commands.get_privacy_status();
    } catch {
      return { count: 0, refreshedAt: null };
    }
  },

  read_running_timer: () => commands.get_running_timer(),
  read_time_entries: (limit: number) => commands.list_time_entries({ limit }),
  read_cached_projects: () => commands.get_projects(),
  start_local_timer: (projectId: string | null, description: string) =>
    commands.start_timer({ id: crypto.randomUUID(), projectId: projectId || null, description: description.trim() || null }),
  stop_local_timer: () => commands.stop_timer(),

  read_focus_state: () => commands.get_focus_state(),
  read_focus_sessions: (limit: number) => commands.list_focus_sessions({ limit }),
  read_default_blocklist: () => commands.get_focus_blocklist_cmd(),
  save_default_blocklist: async (list: FocusRule[]) => {
    await commands.save_focus_blocklist_cmd({ blocklist: clean(list) });
  },
  start_local_focus: (list: FocusRule[], plannedMinutes: number | null, deviceId: string | null) =>
    commands.start_focus({
      id: crypto.randomUUID(),
      blocklist: clean(list),
      plannedMinutes: plannedMinutes !== null && plannedMinutes > 0 ? plannedMinutes : null,
      deviceId: deviceId || null,
    }),
  stop_local_focus: (outcome: string) => commands.stop_focus({ outcome: outcome || null }),
};
