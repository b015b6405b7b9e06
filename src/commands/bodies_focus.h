#pragma once
// Command bodies of focus sessions, their distractions, the focus state the
// Focus screen polls and the saved default blocklist. Starting and stopping a
// session start or stop the focus monitor and refresh the tray after `Db` is
// released, on success only; the refresh's result never fails the command.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/app_state.h"
#include "shell/core/shell.h"
#include "support/records.h"
#include "support/result.h"

namespace kelvara {

// "invalid focus session id" (nothing locked), "FOCUS_ALREADY_RUNNING", the
// store's text, or the new session as stored. No blocklist means the empty one.
Result<FocusSession> start_focus(App& app, AppState& state, const std::string& id,
                                 const std::optional<std::vector<FocusRule>>& blocklist,
                                 std::optional<std::int64_t> planned_minutes,
                                 const std::optional<std::string>& device_id);
// "NO_RUNNING_FOCUS", the store's text, or the session as ended.
Result<FocusSession> stop_focus(App& app, AppState& state, const std::optional<std::string>& outcome);
Result<std::vector<FocusSession>> list_focus_sessions(AppState& state, std::optional<std::int64_t> limit);
Result<std::vector<FocusSession>> list_unsynced_focus_sessions_cmd(AppState& state,
                                                                   std::optional<std::int64_t> limit);
Result<void> mark_focus_sessions_synced_cmd(AppState& state, const std::vector<std::string>& ids);

// The running session, the monitor's warning when it belongs to that session,
// and whether the monitor watches. `Db` is released before the monitor's own
// locks are taken, one at a time.
Result<FocusState> get_focus_state(AppState& state);
// Drops the monitor's last warning; the distraction in front is not counted again.
void dismiss_focus_warning(AppState& state);
// Newest first, at most `limit` (20); titles blanked unless the debug switch is on.
Result<std::vector<FocusDistraction>> list_focus_distractions_cmd(AppState& state, const std::string& session_id,
                                                                  std::optional<std::int64_t> limit);

// Never fails: an unreadable saved list reads as the empty one.
std::vector<FocusRule> get_focus_blocklist_cmd(AppState& state);
Result<void> save_focus_blocklist_cmd(AppState& state, const std::vector<FocusRule>& blocklist);

}  // namespace kelvara
