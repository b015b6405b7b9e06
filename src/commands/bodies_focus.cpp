#include "commands/bodies_focus.h"

#include "db/focus_distractions.h"
#include "db/focus_sessions.h"
#include "tracker/focus_monitor.h"

namespace kelvara {

Result<FocusSession> start_focus(AppState& state, const std::string& id,
                                 const std::optional<std::vector<FocusRule>>& blocklist,
                                 std::optional<std::int64_t> planned_minutes,
                                 const std::optional<std::string>& device_id) {
    auto session_id = parse_focus_session_id(id);
    if (!session_id) return forward_error(std::move(session_id));
    static const std::vector<FocusRule> kNoRules;
    auto started = [&] {
        auto lock = state.db.lock();
        const Instant now = state.clock->now();
        return start_focus_in_store(lock.conn(), *session_id, blocklist ? *blocklist : kNoRules, planned_minutes,
                                    device_id, now, now);
    }();
    if (!started) return started;
    // The monitor's first tick takes Db itself, as does the tray refresh.
    if (state.focus_monitor) start_focus_monitor(state.focus_monitor);
    (void)state.changed.report();
    return started;
}

Result<FocusSession> stop_focus(AppState& state, const std::optional<std::string>& outcome) {
    auto stopped = [&] {
        auto lock = state.db.lock();
        return stop_focus_in_store(lock.conn(), outcome, state.clock->now());
    }();
    if (!stopped) return stopped;
    if (state.focus_monitor) stop_focus_monitor(*state.focus_monitor);
    (void)state.changed.report();
    return stopped;
}

Result<FocusState> get_focus_state(AppState& state) {
    auto running = [&] {
        auto lock = state.db.lock();
        return running_focus_session(lock.conn());
    }();
    if (!running) return forward_error(std::move(running));
    // The monitor's locks only after Db is released: its tick takes them while
    // holding Db, so the other order could deadlock.
    std::optional<FocusWarning> warning;
    bool watching = false;
    if (*running && state.focus_monitor) {
        warning = current_focus_warning(*state.focus_monitor);
        watching = is_running(*state.focus_monitor);
    }
    return join_focus_state(std::move(*running), std::move(warning), watching);
}

void dismiss_focus_warning(AppState& state) {
    if (state.focus_monitor) dismiss_focus_warning(*state.focus_monitor);
}

Result<std::vector<FocusDistraction>> list_focus_distractions_cmd(AppState& state, const std::string& session_id,
                                                                  std::optional<std::int64_t> limit) {
    auto distractions = [&] {
        auto lock = state.db.lock();
        return list_focus_distractions_in_store(lock.conn(), session_id, limit);
    }();
    if (distractions && !state.debug_mode.load(std::memory_order_relaxed)) hide_distraction_titles(*distractions);
    return distractions;
}

}  // namespace kelvara
