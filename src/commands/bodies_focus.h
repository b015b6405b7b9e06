#pragma once
// Command bodies of focus sessions, their distractions and the focus state the
// Focus screen polls; the session lists and the saved default blocklist are store
// rows of the dispatcher's table. Starting and stopping a
// session start or stop the focus monitor and report the change after `Db` is
// released, on success only; the report's result never fails the command.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/app_state.h"
#include "records/records.h"
#include "support/result.h"

namespace kelvara {

// "invalid focus session id" (nothing locked), "FOCUS_ALREADY_RUNNING", the
// store's text, or the new session as stored. No blocklist means the empty one.
Result<FocusSession> start_focus(AppState& state, const std::string& id,
                                 const std::optional<std::vector<FocusRule>>& blocklist,
                                 std::optional<std::int64_t> planned_minutes,
                                 const std::optional<std::string>& device_id);
// "NO_RUNNING_FOCUS", the store's text, or the session as ended.
Result<FocusSession> stop_focus(AppState& state, const std::optional<std::string>& outcome);

// The running session, the monitor's warning when it belongs to that session,
// and whether the monitor watches. `Db` is released before the monitor's own
// locks are taken, one at a time.
Result<FocusState> get_focus_state(AppState& state);
// Drops the monitor's last warning; the distraction in front is not counted again.
void dismiss_focus_warning(AppState& state);
// Newest first, at most `limit` (20); titles blanked unless the debug switch is on.
Result<std::vector<FocusDistraction>> list_focus_distractions_cmd(AppState& state, const std::string& session_id,
                                                                  std::optional<std::int64_t> limit);

}  // namespace kelvara
