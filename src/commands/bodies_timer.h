#pragma once
// Command bodies of the manual timer and the projects cache. Starting and
// stopping the timer refresh the tray after `Db` is released, on success only;
// the refresh's result never fails the command.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/app_state.h"
#include "shell/core/shell.h"
#include "support/records.h"
#include "support/result.h"

namespace kelvara {

// "invalid timer id" (nothing locked), "TIMER_ALREADY_RUNNING", the store's text,
// or the running entry as stored.
Result<TimeEntry> start_timer(App& app, AppState& state, const std::string& id,
                              const std::optional<std::string>& project_id,
                              const std::optional<std::string>& description);
// "NO_RUNNING_TIMER", the store's text, or the entry as ended.
Result<TimeEntry> stop_timer(App& app, AppState& state);
Result<std::optional<TimeEntry>> get_running_timer(AppState& state);
Result<std::vector<TimeEntry>> list_time_entries(AppState& state, std::optional<std::int64_t> limit);
Result<std::vector<TimeEntry>> list_unsynced_time_entries_cmd(AppState& state, std::optional<std::int64_t> limit);
Result<void> mark_time_entries_synced_cmd(AppState& state, const std::vector<std::string>& ids);

Result<std::vector<Project>> get_projects(AppState& state);
// The number of projects given, duplicates counted.
Result<std::int64_t> replace_projects_cache(AppState& state, const std::vector<Project>& projects);

}  // namespace kelvara
