#include "commands/bodies_timer.h"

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

}  // namespace kelvara
