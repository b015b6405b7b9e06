#include "commands/bodies_timer.h"

#include "db/projects.h"
#include "db/time_entries.h"

namespace kelvara {

Result<TimeEntry> start_timer(AppState& state, const std::string& id,
                              const std::optional<std::string>& project_id,
                              const std::optional<std::string>& description) {
    auto timer_id = parse_timer_id(id);
    if (!timer_id) return forward_error(std::move(timer_id));
    auto started = [&] {
        auto lock = state.db.lock();
        const Instant now = state.clock->now();
        return start_timer_in_store(lock.conn(), *timer_id, project_id, description, now, now);
    }();
    if (started) (void)state.changed.report();
    return started;
}

Result<TimeEntry> stop_timer(AppState& state) {
    auto stopped = [&] {
        auto lock = state.db.lock();
        return stop_timer_in_store(lock.conn(), state.clock->now());
    }();
    if (stopped) (void)state.changed.report();
    return stopped;
}

Result<std::optional<TimeEntry>> get_running_timer(AppState& state) {
    auto lock = state.db.lock();
    return running_timer(lock.conn());
}

Result<std::vector<TimeEntry>> list_time_entries(AppState& state, std::optional<std::int64_t> limit) {
    auto lock = state.db.lock();
    return list_time_entries_in_store(lock.conn(), limit);
}

Result<std::vector<TimeEntry>> list_unsynced_time_entries_cmd(AppState& state, std::optional<std::int64_t> limit) {
    auto lock = state.db.lock();
    return list_unsynced_time_entries_in_store(lock.conn(), limit);
}

Result<void> mark_time_entries_synced_cmd(AppState& state, const std::vector<std::string>& ids) {
    auto lock = state.db.lock();
    return mark_time_entries_synced_in_store(lock.conn(), ids);
}

Result<std::vector<Project>> get_projects(AppState& state) {
    auto lock = state.db.lock();
    return get_projects_in_store(lock.conn());
}

Result<std::int64_t> replace_projects_cache(AppState& state, const std::vector<Project>& projects) {
    auto lock = state.db.lock();
    return replace_projects_cache_in_store(lock.conn(), projects);
}

}  // namespace kelvara
