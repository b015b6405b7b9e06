#include "commands/bodies_activity.h"

#include "db/activity_blocks.h"
#include "db/app_meta.h"
#include "tracker/tracker.h"

namespace kelvara {

Result<std::vector<ActivityBlock>> list_activity(AppState& state, std::optional<std::int64_t> limit) {
    auto blocks = [&] {
        auto lock = state.db.lock();
        return select_recent_activity(lock.conn(), limit);
    }();
    // Blanked after the lock is released: the page never sees titles unless a
    // caller other than the page switched debug mode on.
    if (blocks && !state.debug_mode.load(std::memory_order_relaxed))
        for (ActivityBlock& block : *blocks) block.window_title.clear();
    return blocks;
}

Result<void> mark_activity_excluded(AppState& state, const std::vector<std::string>& ids) {
    auto lock = state.db.lock();
    return mark_activity_excluded(lock.conn(), ids, state.clock->now());
}

void start_tracking(AppState& state) {
    if (state.tracker) start_tracker(state.tracker);
    {
        auto lock = state.db.lock();
        (void)set_tracking_paused(lock.conn(), false);
    }
    (void)state.changed.report();
}

void stop_tracking(AppState& state) {
    // Clears the running flag, wakes the worker and stores the open block up to now.
    if (state.tracker) stop_tracker(*state.tracker);
    {
        auto lock = state.db.lock();
        (void)set_tracking_paused(lock.conn(), true);
    }
    (void)state.changed.report();
}

bool get_tracking_status(AppState& state) { return state.tracker && is_running(*state.tracker); }

std::optional<CurrentActivity> get_current_window(AppState& state) {
    if (!state.tracker) return std::nullopt;
    return current_activity(*state.tracker);
}

}  // namespace kelvara
