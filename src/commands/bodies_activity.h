#pragma once
// Command bodies of recent activity, the sync queue of activity blocks and the
// tracking switch. Each takes the shared state and the values the dispatcher
// took, and locks `Db` itself, only for as long as its store work lasts. A body
// that changes what the tray shows reports it on the state's `changed` signal.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/app_state.h"
#include "records/records.h"
#include "support/result.h"

namespace kelvara {

// Newest first, at most `limit` (50 when none; negative lists all). The window
// titles are blanked unless the debug switch is on.
Result<std::vector<ActivityBlock>> list_activity(AppState& state, std::optional<std::int64_t> limit);
// All or nothing per call.
Result<void> mark_activity_excluded(AppState& state, const std::vector<std::string>& ids);

// The tracking switch. Neither fails: a failed write of the stored switch and a
// failed report of the change are ignored. `Db` is held only around the write, never
// while the tracker is started or stopped or the change reported (each takes the
// lock itself where it needs it).
void start_tracking(AppState& state);
void stop_tracking(AppState& state);

// Whether the tracker loop is switched on now (not the stored switch).
bool get_tracking_status(AppState& state);
// The tracker's last sample; none before its first.
std::optional<CurrentActivity> get_current_window(AppState& state);

}  // namespace kelvara
