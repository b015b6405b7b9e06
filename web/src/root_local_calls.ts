// The local calls the root makes for the timer, focus sessions and privacy
// status, in one place the root reaches.
import { read_privacy_status } from "./lib/activity_sync";
import {
  read_default_blocklist,
  read_focus_sessions,
  read_focus_state,
  save_default_blocklist,
  start_local_focus,
  stop_local_focus,
} from "./lib/focus_sync";
import { read_cached_projects, read_running_timer, read_time_entries, start_local_timer, stop_local_timer } from "./lib/timer_sync";

export const local_calls = {
  read_privacy_status,

  read_running_timer,
  read_time_entries,
  read_cached_projects,
  start_local_timer,
  stop_local_timer,

  read_focus_state,
  read_focus_sessions,
  read_default_blocklist,
  save_default_blocklist,
  start_local_focus,
  stop_local_focus,
};
