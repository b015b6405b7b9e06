// Today and the Pulse: the tracker's state, the recent blocks and today's
// summary that the status poll keeps fresh, the tracking pill's toggle, and the
// Pulse cache with its notice, which the sync controller writes.
import { useCallback, useRef, useState } from "react";
import { commands } from "../lib/native/commands";
import type { ActivityBlock, TodaySummary } from "../lib/native/records";
import { error_text } from "../lib/page/ui_message";
import {
  EMPTY_TODAY_SUMMARY,
  hour_pulse_for_day,
  load_pulse_cache,
  local_date_text,
  pulse_for_day,
  read_today_summary,
  type PulseCache,
} from "../lib/sync/pulse";
import { kept_if_same } from "../lib/notices/root_values";
import { create_ticks, type Mounted, POLL_MS, use_fields, use_visible_interval } from "./root_state";

function initial_today() {
  return {
    tracking: false,
    blocks: [] as ActivityBlock[],
    pollError: null as string | null,
    today: EMPTY_TODAY_SUMMARY as TodaySummary,
    cached: load_pulse_cache() as PulseCache | null,
    pulseNotice: null as string | null,
  };
}

export type TodayFields = ReturnType<typeof initial_today>;

export function use_today(mounted: Mounted) {
  const [s, set] = use_fields(initial_today);
  // Each poll's answers, applied or not: the page's clock texts are worked out again then.
  const [polled] = useState(create_ticks);

  // Polls overlap when the bridge is slow; an answer older than one already
  // applied is dropped, so the pill never flips back to a stale state.
  const pollsStarted = useRef(0);
  const pollApplied = useRef(0);
  const poll_status = useCallback(async (): Promise<void> => {
    const poll = ++pollsStarted.current;
    const answers = await Promise.allSettled([
      commands.get_tracking_status(),
      commands.list_activity({ limit: 40 }),
      read_today_summary(6),
    ]);
    if (!mounted.current || poll < pollApplied.current) return;
    pollApplied.current = poll;
    const [tracking, blocks, today] = answers;
    if (tracking.status === "fulfilled" && blocks.status === "fulfilled" && today.status === "fulfilled") {
      // An answer that has not changed keeps the value in place and renders nothing.
      set.tracking(tracking.value === true);
      set.blocks(kept_if_same(blocks.value));
      set.today(kept_if_same(today.value));
      set.pollError(null);
    } else {
      const failure = answers.find((a): a is PromiseRejectedResult => a.status === "rejected");
      set.pollError(error_text(failure?.reason));
    }
    polled.tick();
  }, [set, mounted, polled]);

  const toggle_tracking = useCallback(async () => {
    try {
      await (s.tracking ? commands.stop_tracking() : commands.start_tracking());
    } catch (error) {
      set.pollError(error_text(error));
      return;
    }
    await poll_status();
  }, [s.tracking, set, poll_status]);

  // Worked out at every render.
  const day = s.today.date !== "" ? s.today.date : local_date_text();
  const pulse = pulse_for_day(s.cached, day);
  const hourPulse = hour_pulse_for_day(s.cached, day);

  return { s, set, poll_status, toggle_tracking, polled, day, pulse, hourPulse };
}

export type Today = ReturnType<typeof use_today>;

/** The status poll: at once and every 2 s while the page is visible. */
export function use_status_poll(today: Today, visible: boolean): void {
  use_visible_interval(visible, POLL_MS, () => void today.poll_status());
}
