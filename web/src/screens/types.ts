// What each screen receives from the page root. The root owns every piece of
// state and every action; a screen only shows the state and calls the actions.
import type { Dispatch, SetStateAction } from "react";
import type { PulseCache } from "../lib/pulse";
import type { FocusRule, FocusSession, FocusState, Project, TimeEntry, TodaySummary } from "../lib/records";
import type { UiMessage } from "../lib/ui_message";

export type Setter<T> = Dispatch<SetStateAction<T>>;

export interface TimerScreenProps {
  cachedProjects: Project[];
  timerProjectId: string;
  setTimerProjectId: Setter<string>;
  timerDescription: string;
  setTimerDescription: Setter<string>;
  runningTimer: TimeEntry | null;
  /** the 10 latest entries, latest first */
  timeEntries: TimeEntry[];
  timerElapsed: number;
  timerBusy: boolean;
  timerMsg: UiMessage | null;
  onStartTimer: () => void;
  onStopTimer: () => void;
}

export interface QuickStart {
  /** a focus session is running */
  running: boolean;
  busy: boolean;
  plannedMinutes: number | null;
  blocklistCount: number;
  onStart: () => void;
  /** shows the Focus tab */
  onOpen: () => void;
}

export interface TodayScreenProps {
  today: TodaySummary;
  pulse: number | null;
  hourPulse: Array<number | null>;
  cached: PulseCache | null;
  cachedIsToday: boolean;
  greeting: string;
  pulseNote: string | null;
  quickStart: QuickStart;
}

export type FocusOutcome = "completed" | "cancelled";

export interface FocusScreenProps {
  focus: FocusState;
  focusElapsed: number;
  focusBusy: boolean;
  focusMsg: UiMessage | null;
  /** the 5 latest sessions */
  focusHistory: FocusSession[];
  blocklist: FocusRule[];
  setBlocklist: Setter<FocusRule[]>;
  /** the planned length as typed */
  plannedMinutes: string;
  setPlannedMinutes: Setter<string>;
  onStartFocus: () => void;
  onStopFocus: (outcome: FocusOutcome) => void;
  persistBlocklist: (blocklist: FocusRule[]) => void;
  refreshFocus: () => void;
}

export interface FirstRunScreenProps {
  onContinue: () => void;
}
