// Focus sessions: the native focus state and the latest sessions that the focus
// poll keeps fresh, the working blocklist and planned length, and the start,
// stop and save actions.
import { useCallback, useEffect } from "react";
import type { FocusRule, FocusSession, FocusState } from "../lib/native/records";
import { focus_planned_minutes, kept_if_same } from "../lib/notices/root_values";
import { error_message, error_text, ok_message, type UiMessage } from "../lib/page/ui_message";
import { focus_start_failure } from "../lib/shell/shell_events";
import {
  read_default_blocklist,
  read_focus_sessions,
  read_focus_state,
  save_default_blocklist,
  start_local_focus,
  stop_local_focus,
} from "../lib/sync/focus_sync";
import { counted, format_duration, session_seconds } from "../screens/format";
import type { FocusOutcome, FocusScreenProps } from "../screens/types";
import { type Mounted, POLL_MS, show_all, use_fields, use_stopwatch, use_visible_interval } from "./root_state";

const EMPTY_FOCUS: FocusState = { session: null, warning: null, watching: false };

function initial_focus() {
  return {
    focus: EMPTY_FOCUS,
    blocklist: [] as FocusRule[],
    plannedMinutes: "25",
    focusElapsed: 0,
    focusBusy: false,
    focusMsg: null as UiMessage | null,
    focusHistory: [] as FocusSession[],
  };
}

export type FocusFields = ReturnType<typeof initial_focus>;

/** The line after a focus session ended: its stored length and its distractions. */
export function focus_ended_text(ended: FocusSession): string {
  const n = ended.distractionCount;
  const tail = n === 0 ? "nothing on your blocklist came up." : `${counted(n, "distraction")}.`;
  return `Focus ended after ${format_duration(session_seconds(ended))} — ${tail}`;
}

/** `deviceId`: this device's registration, which a started session names; blank when none. */
export function use_focus(deviceId: string) {
  const [s, set] = use_fields(initial_focus);

  const refreshFocus = useCallback(
    () =>
      show_all(
        [read_focus_state(), read_focus_sessions(5)],
        [(focus) => set.focus(kept_if_same(focus)), (history) => set.focusHistory(kept_if_same(history))],
        set.focusMsg,
      ),
    [set],
  );

  const focusPlannedMinutes = focus_planned_minutes(s.plannedMinutes);

  const onStartFocus = useCallback(async () => {
    set.focusBusy(true);
    set.focusMsg(null);
    try {
      await start_local_focus(s.blocklist, focusPlannedMinutes, deviceId || null);
    } catch (error) {
      set.focusMsg(error_message(focus_start_failure(error_text(error))));
    }
    await refreshFocus();
    set.focusBusy(false);
  }, [s.blocklist, focusPlannedMinutes, deviceId, set, refreshFocus]);

  const onStopFocus = useCallback(
    async (outcome: FocusOutcome) => {
      set.focusBusy(true);
      set.focusMsg(null);
      try {
        set.focusMsg(ok_message(focus_ended_text(await stop_local_focus(outcome))));
      } catch (error) {
        const text = error_text(error);
        set.focusMsg(error_message(text === "NO_RUNNING_FOCUS" ? "No focus session was running." : text));
      }
      await refreshFocus();
      set.focusBusy(false);
    },
    [set, refreshFocus],
  );

  const persistBlocklist = useCallback(
    async (list: FocusRule[]) => {
      try {
        await save_default_blocklist(list);
        set.focusMsg(ok_message("Saved as your default blocklist."));
      } catch (error) {
        set.focusMsg(error_message(error_text(error)));
      }
    },
    [set],
  );

  const screen: FocusScreenProps = {
    ...s,
    setBlocklist: set.blocklist,
    setPlannedMinutes: set.plannedMinutes,
    onStartFocus: () => void onStartFocus(),
    onStopFocus: (outcome) => void onStopFocus(outcome),
    persistBlocklist: (list) => void persistBlocklist(list),
    refreshFocus: () => void refreshFocus(),
  };

  return { s, set, focusPlannedMinutes, refreshFocus, onStartFocus, onStopFocus, persistBlocklist, screen };
}

export type Focus = ReturnType<typeof use_focus>;

/** The focus poll while the page is visible, the default blocklist at mount, and the session's stopwatch. */
export function use_focus_loads(focus: Focus, visible: boolean, mounted: Mounted): void {
  const { refreshFocus, set } = focus;
  use_visible_interval(visible, POLL_MS, () => void refreshFocus());

  useEffect(() => {
    read_default_blocklist().then(
      (list) => mounted.current && set.blocklist(list),
      () => {},
    );
  }, [set, mounted]);

  use_stopwatch(focus.s.focus.session?.startedAt ?? null, visible, set.focusElapsed);
}
