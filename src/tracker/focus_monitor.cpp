#include "tracker/focus_monitor.h"

#include <shared_mutex>
#include <utility>

#include "db/focus_distractions.h"
#include "db/focus_sessions.h"
#include "support/log.h"
#include "support/time_text.h"
#include "tracker/rules.h"

namespace kelvara {

namespace {

constexpr std::uint64_t kNoRun = Worker::kNoRun;

bool owns_state(const FocusMonitorState& m, std::uint64_t run) { return m.worker.owns(run); }

// Sets the last key unless `run` has been stopped or replaced; false then.
bool set_last_key(FocusMonitorState& m, std::uint64_t run, std::optional<std::string> key) {
    std::lock_guard lock(m.last_key_mutex);
    if (!owns_state(m, run)) return false;
    m.last_key = std::move(key);
    return true;
}


// Whether a "never_record" privacy rule covers the window. When one does, the
// current distraction ends (the last key is cleared while the rule lock is
// still held, in the lock order db, rules, last key).
bool never_recorded(FocusMonitorState& m, std::uint64_t run, const ForegroundWindow& w) {
    if (!m.rules) return false;
    std::shared_lock lock(m.rules->mutex);
    for (const PrivacyRule& rule : m.rules->rules) {
        if (rule.mode == "never_record" && rule_matches(rule.rule_type, rule.match_value, w.app_name, w.title)) {
            set_last_key(m, run, std::nullopt);
            return true;
        }
    }
    return false;
}

FocusTick tick(FocusMonitorState& m, std::uint64_t run) {
    // Read before the store lock is taken; a failed read keeps the last key.
    auto read = m.windows->foreground_window();
    if (!read) return FocusTick::GoOn;
    const ForegroundWindow& w = *read;

    auto db = m.db.lock();  // held until the tick ends

    // A run stopped or replaced while this tick waited for the store leaves
    // everything to the newer run.
    if (!owns_state(m, run)) return FocusTick::Stop;

    auto session = running_focus_session(db.conn());
    if (!session) return FocusTick::GoOn;
    if (!*session) {
        set_last_key(m, run, std::nullopt);
        // The run ends while the store is still held: a start_focus can only
        // insert its session afterwards, so its start_focus_monitor finds the
        // monitor stopped and starts a new run instead of relying on this one.
        // A loop ends only its own run, so a new session's worker is never
        // left unwatched by an old one.
        if (run != kNoRun) m.worker.end_run(run);
        return FocusTick::Stop;
    }
    const FocusSession& s = **session;

    if (never_recorded(m, run, w)) return FocusTick::GoOn;

    // The session's own copy of the blocklist, taken when it started.
    const FocusRule* hit = nullptr;
    for (const FocusRule& entry : s.blocklist) {
        if (rule_matches(entry.rule_type, entry.match_value, w.app_name, w.title)) {
            hit = &entry;
            break;
        }
    }
    if (!hit) {
        set_last_key(m, run, std::nullopt);
        return FocusTick::GoOn;
    }

    std::string key = hit->rule_type + ":" + hit->match_value;
    {
        std::lock_guard lock(m.last_key_mutex);
        if (!owns_state(m, run)) return FocusTick::Stop;
        if (m.last_key == key) return FocusTick::GoOn;  // the same distraction is still in front
        // Stored before the write, so a failed write is not tried again while
        // the same entry stays in front.
        m.last_key = std::move(key);
    }

    const Instant now = m.clock->now();
    auto count = record_distraction(db.conn(), s.id, w.app_name, w.title, hit->rule_type, hit->match_value, now);
    if (!count) return FocusTick::GoOn;

    std::lock_guard lock(m.last_warning_mutex);
    if (!owns_state(m, run)) return FocusTick::Stop;
    m.last_warning = FocusWarning{s.id, w.app_name, w.title, hit->rule_type, hit->match_value, format_time(now), *count};
    return FocusTick::GoOn;
}

void focus_monitor_loop(FocusMonitorState& m, const Worker::Run& run) {
    while (m.worker.goes_on(run.token)) {
        if (tick(m, run.token) == FocusTick::Stop) break;
        m.clock->sleep(kFocusCheckPause, *run.stop);
    }
    m.worker.end_run(run.token);
}

}  // namespace

void start_focus_monitor(std::shared_ptr<FocusMonitorState> monitor) {
    FocusMonitorState& state = *monitor;
    // The thread gets its own reference to the state; the last key and the
    // last warning are cleared before it starts.
    auto started = state.worker.start(
        [monitor = std::move(monitor)](const Worker::Run& run) { focus_monitor_loop(*monitor, run); },
        [&state] {
            {
                std::lock_guard lock(state.last_key_mutex);
                state.last_key.reset();
            }
            std::lock_guard lock(state.last_warning_mutex);
            state.last_warning.reset();
        });
    // The monitor is left stopped, so that the next start tries again.
    if (!started) log_record(LogLevel::Error, "desktop_lib", "the focus monitor thread could not be started");
}

void stop_focus_monitor(FocusMonitorState& monitor) {
    monitor.worker.stop();
    std::lock_guard lock(monitor.last_key_mutex);
    monitor.last_key.reset();
}

bool wait_for_focus_monitor_loops(FocusMonitorState& monitor, std::chrono::milliseconds timeout) {
    return monitor.worker.join(timeout);
}

std::optional<FocusWarning> current_focus_warning(const FocusMonitorState& monitor) {
    std::lock_guard lock(monitor.last_warning_mutex);
    return monitor.last_warning;
}

void dismiss_focus_warning(FocusMonitorState& monitor) {
    std::lock_guard lock(monitor.last_warning_mutex);
    monitor.last_warning.reset();
}

bool is_running(const FocusMonitorState& monitor) { return monitor.worker.running(); }

FocusTick focus_tick(FocusMonitorState& monitor) { return tick(monitor, kNoRun); }

}  // namespace kelvara
