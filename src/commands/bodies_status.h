#pragma once
// Command bodies of the tray snapshot, today's summary, the device and first-run
// facts, the time-zone name and the debug switch.
#include <cstdint>
#include <optional>
#include <string>

#include "lib/app_state.h"
#include "records/records.h"
#include "shell/core/app.h"
#include "support/result.h"

namespace kelvara {

// Stores the page's snapshot when one was given (as a whole), then refreshes the
// tray (reports the change) and answers the refresh's error text; the snapshot
// stays stored even then.
Result<void> update_tray(AppState& state, const std::optional<TraySnapshot>& snapshot);

// Today in the local zone; at most `limit` top applications (5 when none).
Result<TodaySummary> get_today_summary(AppState& state, std::optional<std::uint64_t> limit);

// Where the store lives, from the shell's application data directory.
FirstRunInfo get_first_run_info(App& app);

// The IANA name of the local zone; none when the system gives none.
std::optional<std::string> get_timezone();

void set_debug_mode(AppState& state, bool enabled);

}  // namespace kelvara
