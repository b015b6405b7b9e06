#include "commands/bodies_status.h"

#include <filesystem>
#include <mutex>

#include "lib/device_info.h"
#include "lib/today_summary.h"
#include "platform/host_facts.h"

namespace kelvara {

Result<void> update_tray(AppState& state, const std::optional<TraySnapshot>& snapshot) {
    if (snapshot) {
        std::lock_guard lock(state.tray_snapshot_mutex);
        state.tray_snapshot = *snapshot;
    }
    return state.changed.report();
}

Result<TodaySummary> get_today_summary(AppState& state, std::optional<std::uint64_t> limit) {
    return get_today_summary(state.db, limit, state.clock->now(), local_time_zone(system_host_sources()));
}

FirstRunInfo get_first_run_info(App& app) {
    const auto& data_dir = app.paths().data_dir;
    return get_first_run_info(data_dir ? std::optional<std::filesystem::path>(*data_dir) : std::nullopt);
}

std::optional<std::string> get_timezone() { return time_zone_name(system_host_sources()); }

void set_debug_mode(AppState& state, bool enabled) { state.debug_mode.store(enabled, std::memory_order_relaxed); }

}  // namespace kelvara
