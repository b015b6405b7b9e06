// The page's root: it composes the concerns under root/ (today and the Pulse,
// the timer, focus, sync and account, updates and notices, the shell), each of
// which owns its fields and actions, and hands their state and actions to the
// screens. Every native or server call is asynchronous; its answer becomes
// state when it arrives.
import { useState } from "react";
import { greeting_parts } from "./lib/sync/account";
import { local_date_text, pulse_age_note } from "./lib/sync/pulse";
import { quick_start_sub } from "./screens/format";
import { footer_text, session_expired_text, TABS, tray_snapshot } from "./lib/notices/root_values";
import { load_first_run_seen, store_first_run_seen } from "./lib/page/storage";
import { FirstRunScreen } from "./screens/FirstRunScreen";
import { FocusScreen } from "./screens/FocusScreen";
import { TimerScreen } from "./screens/TimerScreen";
import { TodayScreen } from "./screens/TodayScreen";
import { SettingsScreen } from "./screens/SettingsScreen";
import { ScreenBoundary } from "./screens/ScreenBoundary";
import { use_focus, use_focus_loads } from "./root/focus";
import { use_updates_and_notices } from "./root/notices";
import { use_clock_texts, use_mounted, use_page_visible } from "./root/root_state";
import {
  use_autostart_load,
  use_root_shell_events,
  use_shell,
  use_tray_snapshot,
  use_tray_status_load,
} from "./root/shell";
import {
  sync_settings_props,
  use_device_loads,
  use_root_auto_sync,
  use_settings_load,
  use_sync,
  use_sync_fields,
} from "./root/sync_account";
import { use_timer, use_timer_loads } from "./root/timer";
import { use_status_poll, use_today } from "./root/today";

export function AppRoot() {
  const pageVisible = use_page_visible();
  const mounted = use_mounted();
  const [firstRunSeen, setFirstRunSeen] = useState(load_first_run_seen);

  // Each concern's fields and actions. These hooks start nothing, so their
  // order is free; they come in the order in which they need each other.
  const shell = use_shell();
  const today = use_today(mounted);
  const sync = use_sync_fields();
  const timer = use_timer(sync.settingsRef);
  const focus = use_focus(sync.s.settings.deviceId);

  // What the root starts. Effects run in the order of their hooks' calls, so
  // this list is the order of the mount's loads and listeners (the root's test
  // pins it); a concern's work sits where its turn comes.
  const controller = use_sync(sync, today, timer, focus); // the start-up refreshes
  use_root_shell_events(shell, { today, timer, focus, sync, controller });
  use_settings_load(sync);
  use_autostart_load(shell);
  use_status_poll(today, pageVisible);
  use_device_loads(sync, mounted);
  use_tray_status_load(shell, mounted);
  use_timer_loads(timer, sync.s.settingsLoaded, pageVisible, mounted);
  use_focus_loads(focus, pageVisible, mounted);
  const notices = use_updates_and_notices(focus.s.focus.session, sync.set.cloudMsg);
  use_root_auto_sync(sync, today.s.today.queued, controller);
  use_tray_snapshot(
    tray_snapshot({
      pulse: today.pulse,
      cached: today.s.cached,
      focusPlannedMinutes: focus.focusPlannedMinutes,
      lastSync: sync.s.lastSync,
      signedIn: sync.signedIn,
      registered: sync.registered,
    }),
  );

  const { cached } = today.s;
  const footerInputs = {
    update: notices.s.update,
    dashboardMsg: shell.s.dashboardMsg,
    lastSync: sync.s.lastSync,
    queued: today.s.today.queued,
    autoSyncEnabled: sync.s.autoSyncEnabled,
  };
  const pulseNote = () => (today.pulse === null ? (sync.zoneNote ?? today.s.pulseNotice) : pulse_age_note(cached));
  const focusRunning = focus.s.focus.session !== null;
  // Everything the page shows that moves with the wall clock, worked out again
  // at each poll; the page renders for it only when one of them has moved.
  use_clock_texts(today.polled, () =>
    [
      footer_text(footerInputs),
      greeting_parts(sync.s.account).part,
      pulseNote(),
      quick_start_sub(focusRunning, focus.s.blocklist.length, focus.focusPlannedMinutes),
      local_date_text(),
    ].join("\n"),
  );

  if (!firstRunSeen) {
    const onContinue = () => {
      store_first_run_seen();
      setFirstRunSeen(true);
    };
    return <FirstRunScreen onContinue={onContinue} />;
  }

  const activeTab = shell.s.activeTab;
  let body = null;
  if (activeTab === "today") {
    body = (
      <TodayScreen
        today={today.s.today}
        pulse={today.pulse}
        hourPulse={today.hourPulse}
        cached={cached}
        cachedIsToday={cached !== null && cached.date === today.day}
        greeting={greeting_parts(sync.s.account)}
        pulseNote={pulseNote()}
        quickStart={{
          running: focusRunning,
          busy: focus.s.focusBusy,
          plannedMinutes: focus.focusPlannedMinutes,
          blocklistCount: focus.s.blocklist.length,
          onStart: () => void focus.onStartFocus(),
          onOpen: () => shell.set.activeTab("focus"),
        }}
      />
    );
  } else if (activeTab === "focus") {
    body = <FocusScreen {...focus.screen} />;
  } else if (activeTab === "settings") {
    body = (
      <SettingsScreen
        {...sync_settings_props(sync, controller)}
        {...notices.settingsProps}
        {...shell.settingsProps}
        blocks={today.s.blocks}
      />
    );
  } else if (activeTab === "timer") {
    body = <TimerScreen {...timer.screen} />;
  }

  const { tracking, pollError } = today.s;
  const { update } = notices.s;
  return (
    <div className="panel">
      <nav className="panel__bar" aria-label="Sections">
        <div className="panel__tabs">
          {TABS.map((tab) => (
            <button
              key={tab.id}
              type="button"
              className={tab.id === activeTab ? "tab tab--active" : "tab"}
              aria-current={tab.id === activeTab ? "page" : undefined}
              onClick={() => shell.set.activeTab(tab.id)}
            >
              {tab.label}
            </button>
          ))}
        </div>
        <button
          type="button"
          className={tracking ? "tracking-pill tracking-pill--on" : "tracking-pill"}
          title={tracking ? "Stop tracking" : "Start tracking"}
          onClick={() => void today.toggle_tracking()}
        >
          <span className="tracking-pill__dot" aria-hidden="true" />
          {tracking ? "Tracking" : "Paused"}
        </button>
      </nav>
      <main className="panel__body">
        {sync.s.sessionExpired && (
          <p className="msg msg--error" role="alert">
            {session_expired_text(today.s.today.queued)}
          </p>
        )}
        {pollError !== null && (
          <p className="msg msg--error" role="alert">
            {pollError}
          </p>
        )}
        <ScreenBoundary key={activeTab} name={TABS.find((tab) => tab.id === activeTab)?.label ?? activeTab}>
          {body}
        </ScreenBoundary>
      </main>
      <footer className="panel__footer">
        <span className="panel__footer-text">
          {footer_text(footerInputs)}
        </span>
        {update.status === "available" ? (
          <button type="button" className="link" onClick={() => void notices.on_install_update()}>
            Update to <bdi>{update.version}</bdi>
          </button>
        ) : (
          <button type="button" className="link" onClick={() => void shell.on_open_dashboard()}>
            Open dashboard
          </button>
        )}
      </footer>
    </div>
  );
}
