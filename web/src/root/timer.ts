// The timer: the running entry, the latest entries, the project cache, what the
// Timer screen has typed and picked, and the start and stop actions.
import { useCallback, useEffect } from "react";
import type { Project, TimeEntry } from "../lib/native/records";
import { error_message, error_text, ok_message, type UiMessage } from "../lib/page/ui_message";
import type { SyncSettings } from "../lib/sync/sync_settings";
import {
  read_cached_projects,
  read_running_timer,
  read_time_entries,
  start_local_timer,
  stop_local_timer,
} from "../lib/sync/timer_sync";
import { picked_project, timer_start_failure, timer_stop_failure, timer_stopped_text } from "../screens/format";
import type { TimerScreenProps } from "../screens/types";
import { type Mounted, show_all, use_fields, use_stopwatch } from "./root_state";

function initial_timer() {
  return {
    cachedProjects: [] as Project[],
    timerProjectId: "",
    timerDescription: "",
    runningTimer: null as TimeEntry | null,
    timeEntries: [] as TimeEntry[],
    timerElapsed: 0,
    timerBusy: false,
    timerMsg: null as UiMessage | null,
  };
}

export type TimerFields = ReturnType<typeof initial_timer>;

/** `settingsRef`: the latest sync settings, for the device a stopped entry names. */
export function use_timer(settingsRef: { readonly current: SyncSettings }) {
  const [s, set] = use_fields(initial_timer);

  const refresh_timer = useCallback(
    () => show_all([read_running_timer(), read_time_entries(10)], [set.runningTimer, set.timeEntries], set.timerMsg),
    [set],
  );

  const on_start_timer = useCallback(async () => {
    set.timerBusy(true);
    set.timerMsg(null);
    try {
      // Not a project that a refresh has dropped from the cache (the tray's start
      // comes here while the Timer screen, which resets such a pick, is not shown).
      const project = picked_project(s.timerProjectId, s.cachedProjects);
      set.runningTimer(await start_local_timer(project || null, s.timerDescription));
      set.timerDescription("");
    } catch (error) {
      set.timerMsg(error_message(timer_start_failure(error_text(error))));
    }
    await refresh_timer();
    set.timerBusy(false);
  }, [s.timerProjectId, s.cachedProjects, s.timerDescription, set, refresh_timer]);

  const on_stop_timer = useCallback(async () => {
    set.timerBusy(true);
    set.timerMsg(null);
    try {
      const stopped = await stop_local_timer();
      set.runningTimer(null);
      set.timerMsg(ok_message(timer_stopped_text(stopped, settingsRef.current.deviceId)));
    } catch (error) {
      set.timerMsg(error_message(timer_stop_failure(error_text(error))));
    }
    await refresh_timer();
    set.timerBusy(false);
  }, [set, refresh_timer, settingsRef]);

  const screen: TimerScreenProps = {
    ...s,
    setTimerProjectId: set.timerProjectId,
    setTimerDescription: set.timerDescription,
    onStartTimer: () => void on_start_timer(),
    onStopTimer: () => void on_stop_timer(),
  };

  return { s, set, refresh_timer, on_start_timer, on_stop_timer, screen };
}

export type Timer = ReturnType<typeof use_timer>;

/**
 * The timer data and the project cache at mount, and again once the settings
 * have loaded; then the stopwatch of the running entry.
 */
export function use_timer_loads(timer: Timer, settingsLoaded: boolean, visible: boolean, mounted: Mounted): void {
  const { refresh_timer, set } = timer;
  useEffect(() => {
    void refresh_timer();
    read_cached_projects().then(
      (projects) => mounted.current && set.cachedProjects(projects),
      () => {},
    );
  }, [settingsLoaded, refresh_timer, set, mounted]);

  use_stopwatch(timer.s.runningTimer?.startTime ?? null, visible, set.timerElapsed);
}
