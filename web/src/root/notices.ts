// Updates and notices: the update state that the background checks and the
// footer's install move through, the desktop-notifications switch, and the
// once-only notices (the first hide to the tray, a focus session reaching its
// planned length, a newly available update).
import { useRef } from "react";
import { load_notifications_enabled } from "../lib/page/storage";
import { error_message, type UiMessage } from "../lib/page/ui_message";
import type { FocusSession } from "../lib/native/records";
import { change_notifications_enabled, use_once_only_notices } from "../lib/notices/notifications";
import { IDLE_UPDATE, type UpdateState, use_update_checks } from "../lib/notices/updates";
import { same_data } from "../lib/notices/root_values";
import { use_fields } from "./root_state";

function initial_notices() {
  return {
    update: IDLE_UPDATE as UpdateState,
    notificationsEnabled: load_notifications_enabled(),
  };
}

export type NoticeFields = ReturnType<typeof initial_notices>;

/**
 * `focusSession`: the running focus session, for its completion notice;
 * `setCloudMsg`: where a refused notification permission is said.
 */
export function use_updates_and_notices(focusSession: FocusSession | null, setCloudMsg: (message: UiMessage | null) => void) {
  const [s, set] = use_fields(initial_notices);

  use_once_only_notices(focusSession, s.update);
  // The state last handed to React. A check that answers what it holds already
  // (the same failure, retried while the feed stays out of reach) is not handed
  // on: any render of the root would draw the clock's texts again, also while
  // the window is hidden.
  const update = useRef(s.update);
  update.current = s.update;
  const on_update_state = (state: UpdateState) => {
    if (same_data(update.current, state)) return;
    update.current = state;
    set.update(state);
  };
  // Its answer is the manual check, for the Settings screen's "Check now".
  const updateChecks = use_update_checks({ state: s.update, onState: on_update_state });
  const on_install_update = () => {
    if (s.update.status === "available") void updateChecks.onInstall(s.update.update);
  };
  const onNotificationsChange = (on: boolean) =>
    change_notifications_enabled(on, set.notificationsEnabled, (message) => setCloudMsg(error_message(message)));

  /** This concern's share of what the Settings screen receives. */
  const settingsProps = {
    update: s.update,
    notificationsEnabled: s.notificationsEnabled,
    onCheckUpdates: () => void updateChecks.onCheckUpdates(),
    onNotificationsChange: (on: boolean) => void onNotificationsChange(on),
  };

  return { s, set, on_install_update, settingsProps };
}

export type Notices = ReturnType<typeof use_updates_and_notices>;
