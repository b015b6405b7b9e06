#pragma once
// Command bodies of the manual timer: starting and stopping it report the change
// after `Db` is released, on success only; the report's result never fails the
// command. Its reads and the projects cache are store rows of the dispatcher's
// table.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/app_state.h"
#include "records/records.h"
#include "support/result.h"

namespace kelvara {

// "invalid timer id" (nothing locked), "TIMER_ALREADY_RUNNING", the store's text,
// or the running entry as stored.
Result<TimeEntry> start_timer(AppState& state, const std::string& id,
                              const std::optional<std::string>& project_id,
                              const std::optional<std::string>& description);
// "NO_RUNNING_TIMER", the store's text, or the entry as ended.
Result<TimeEntry> stop_timer(AppState& state);

}  // namespace kelvara
