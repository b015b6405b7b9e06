// The shell: the tab on show (tray commands and deep links change it too), the
// dashboard opener's answer, start at login, whether there is a tray, what the
// tray and deep links do to the page, and the tray snapshot of what only the
// page knows.
import { useCallback, useEffect, useRef } from "react";
import { commands } from "../lib/native/commands";
import type { TraySnapshot } from "../lib/native/records";
import { same_snapshot, type TabId } from "../lib/notices/root_values";
import { open_dashboard, read_autostart, send_tray_snapshot } from "../lib/shell/shell_bridges";
import { use_shell_events } from "../lib/shell/shell_events";
import { start_local_focus } from "../lib/sync/focus_sync";
import type { SyncController } from "../lib/sync/sync_controller";
import type { Focus } from "./focus";
import { type Mounted, use_fields } from "./root_state";
import type { SyncAccount } from "./sync_account";
import type { Timer } from "./timer";
import type { Today } from "./today";

function initial_shell() {
  return {
    activeTab: "today" as TabId,
    dashboardMsg: null as string | null,
    autostart: false,
    trayAvailable: true,
  };
}

export type ShellFields = ReturnType<typeof initial_shell>;

export function use_shell() {
  const [s, set] = use_fields(initial_shell);

  const on_open_dashboard = useCallback(async () => {
    set.dashboardMsg(await open_dashboard());
  }, [set]);

  /** This concern's share of what the Settings screen receives. */
  const settingsProps = {
    autostart: s.autostart,
    trayAvailable: s.trayAvailable,
    setAutostartState: set.autostart,
    onQuit: () => void commands.quit_app().catch(() => {}),
  };

  return { s, set, on_open_dashboard, settingsProps };
}

export type Shell = ReturnType<typeof use_shell>;

/** The tray commands, deep links and close-to-tray key, acting on the latest state of every concern. */
export function use_root_shell_events(
  shell: Shell,
  c: { today: Today; timer: Timer; focus: Focus; sync: SyncAccount; controller: SyncController },
): void {
  const { focus, timer, sync } = c;
  use_shell_events({
    setActiveTab: shell.set.activeTab,
    focusBusy: focus.s.focusBusy,
    focusRunning: focus.s.focus.session !== null,
    onStartFocus: focus.onStartFocus,
    onStopFocus: focus.onStopFocus,
    timerRunning: timer.s.runningTimer !== null,
    onStartTimer: timer.on_start_timer,
    onStopTimer: timer.on_stop_timer,
    openDashboard: shell.on_open_dashboard,
    syncing: sync.s.syncing,
    registering: sync.s.registering,
    deviceId: sync.s.settings.deviceId,
    onSync: c.controller.onSync,
    pollStatus: c.today.poll_status,
    blocklist: focus.s.blocklist,
    startLocalFocus: start_local_focus,
    refreshFocus: focus.refreshFocus,
    setFocusMsg: focus.set.focusMsg,
  });
}

/** Whether the program starts at login, once at mount. */
export function use_autostart_load(shell: Shell): void {
  const { set } = shell;
  useEffect(() => {
    let live = true;
    void read_autostart().then((on) => live && set.autostart(on));
    return () => {
      live = false;
    };
  }, [set]);
}

/** Whether the system has a tray, once at mount; a failure leaves it true. */
export function use_tray_status_load(shell: Shell, mounted: Mounted): void {
  const { set } = shell;
  useEffect(() => {
    commands.get_tray_status().then(
      (available) => mounted.current && set.trayAvailable(available !== false),
      () => {},
    );
  }, [set, mounted]);
}

/** The tray hears of every change of what only the page knows. */
export function use_tray_snapshot(snapshot: TraySnapshot): void {
  const sent = useRef<TraySnapshot | null>(null);
  useEffect(() => {
    if (same_snapshot(sent.current, snapshot)) return;
    sent.current = snapshot;
    void send_tray_snapshot(snapshot);
  });
}
