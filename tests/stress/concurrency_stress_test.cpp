// Several threads start and stop timers and focus sessions the way the command
// bodies do (store work under the Db lock, then the monitor's start or stop
// with no lock held) while the real tracker and focus-monitor loops tick on a
// fast fake clock, the window in front keeps changing and the privacy rules are
// replaced. Nothing may deadlock, and the store never holds two running timers
// or focus sessions, nor a distraction count that disagrees with its rows.
// Built and run under ThreadSanitizer as well (scripts/test).
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "db/focus_distractions.h"
#include "db/focus_sessions.h"
#include "db/store.h"
#include "db/time_entries.h"
#include "platform/fake/fake_clock.h"
#include "platform/fake/fake_window_source.h"
#include "support/uuid.h"
#include "testing/temp_dir.h"
#include "tracker/focus_monitor.h"
#include "tracker/tracker.h"

namespace kelvara {
namespace {

using namespace std::chrono_literals;

constexpr int kWorkers = 4;
constexpr int kOpsPerWorker = 300;
// Far beyond the few seconds the run takes even under ThreadSanitizer: only a
// deadlock gets there.
constexpr auto kDeadlockTimeout = 120s;

const std::vector<FocusRule> kBlocklist = {{"app", "Chat"}, {"domain", "news.example"}};

struct Census {
    std::int64_t running_timers = 0;
    std::int64_t running_sessions = 0;
    std::int64_t miscounted_sessions = 0;  // distraction_count differs from the rows behind it
    std::int64_t distractions = 0;
    std::int64_t blocks = 0;
};

std::int64_t count(Connection& conn, const char* sql) {
    auto st = conn.prepare(sql);
    if (!st || !st->step().value_or(false)) return -1;
    return st->int64(0).value_or(-1);
}

Census census(const Db& db) {
    auto lock = db.lock();
    Connection& c = lock.conn();
    return Census{
        count(c, "SELECT COUNT(*) FROM time_entries WHERE end_time IS NULL"),
        count(c, "SELECT COUNT(*) FROM focus_sessions WHERE ended_at IS NULL"),
        count(c,
              "SELECT COUNT(*) FROM focus_sessions s WHERE s.distraction_count <> "
              "(SELECT COUNT(*) FROM focus_distractions d WHERE d.session_id = s.id)"),
        count(c, "SELECT COUNT(*) FROM focus_distractions"),
        count(c, "SELECT COUNT(*) FROM activity_blocks"),
    };
}

// Failures seen on other threads, reported by the test thread.
class Problems {
public:
    void add(std::string what) {
        std::lock_guard lock(mutex_);
        if (list_.size() < 20) list_.push_back(std::move(what));
    }
    std::vector<std::string> list() const {
        std::lock_guard lock(mutex_);
        return list_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> list_;
};

void check(Problems& problems, const Census& c, const char* when) {
    const std::string at = std::string(" (") + when + ")";
    if (c.running_timers < 0 || c.running_timers > 1) {
        problems.add("running timers: " + std::to_string(c.running_timers) + at);
    }
    if (c.running_sessions < 0 || c.running_sessions > 1) {
        problems.add("running focus sessions: " + std::to_string(c.running_sessions) + at);
    }
    if (c.miscounted_sessions != 0) {
        problems.add("sessions whose count disagrees with their rows: " + std::to_string(c.miscounted_sessions) + at);
    }
}

// One worker: the command bodies' order for each action, picked at random from
// a fixed seed.
void work(int index, const Db& db, const std::shared_ptr<FakeClock>& clock,
          const std::shared_ptr<TrackerState>& tracker, const std::shared_ptr<FocusMonitorState>& monitor,
          Problems& problems, std::atomic<int>& focus_starts) {
    std::mt19937 random(static_cast<std::uint32_t>(1234 + index));
    std::uniform_int_distribution<int> pick(0, 99);
    for (int op = 0; op < kOpsPerWorker; ++op) {
        const int p = pick(random);
        if (p < 22) {
            auto lock = db.lock();
            auto r = start_timer_in_store(lock.conn(), new_uuid_v4_text(), std::nullopt, std::nullopt, clock->now(),
                                          clock->now());
            if (!r && r.error() != kTimerAlreadyRunning) problems.add("start_timer: " + r.error());
        } else if (p < 40) {
            auto lock = db.lock();
            auto r = stop_timer_in_store(lock.conn(), clock->now());
            if (!r && r.error() != kNoRunningTimer) problems.add("stop_timer: " + r.error());
        } else if (p < 62) {
            bool started = false;
            {
                auto lock = db.lock();
                auto r = start_focus_in_store(lock.conn(), new_uuid_v4_text(), kBlocklist, 25, std::nullopt,
                                              clock->now(), clock->now());
                if (!r && r.error() != kFocusAlreadyRunning) problems.add("start_focus: " + r.error());
                started = r.has_value();
            }
            if (started) {
                ++focus_starts;
                start_focus_monitor(monitor);
            }
        } else if (p < 80) {
            bool stopped = false;
            {
                auto lock = db.lock();
                auto r = stop_focus_in_store(lock.conn(), std::string("completed"), clock->now());
                if (!r && r.error() != kNoRunningFocus) problems.add("stop_focus: " + r.error());
                stopped = r.has_value();
            }
            if (stopped) stop_focus_monitor(*monitor);
        } else if (p < 90) {
            // get_focus_state, then now and then dismiss_focus_warning.
            std::optional<FocusSession> running;
            {
                auto lock = db.lock();
                auto r = running_focus_session(lock.conn());
                if (!r) {
                    problems.add("running_focus_session: " + r.error());
                    continue;
                }
                running = std::move(*r);
            }
            const bool has_session = running.has_value();
            auto state = join_focus_state(std::move(running), current_focus_warning(*monitor),
                                          has_session && is_running(*monitor));
            if (!has_session && state.watching) problems.add("watching without a session");
            if (p % 3 == 0) dismiss_focus_warning(*monitor);
        } else if (p < 95) {
            // The tracking switch: stop, then start again.
            stop_tracker(*tracker);
            start_tracker(tracker);
        } else {
            check(problems, census(db), "during the run");
        }
    }
}

TEST(ConcurrencyStressTest, TimersAndFocusSessionsFromSeveralThreadsWhileTheWorkersTick) {
    testing::TempDir dir;
    auto conn = open_store(dir.file("activity.db"));
    ASSERT_TRUE(conn.has_value()) << conn.error();
    const Db db(std::move(*conn));
    auto rules = std::make_shared<PrivacyRuleCache>();
    auto windows = std::make_shared<FakeWindowSource>();
    auto clock = std::make_shared<FakeClock>(*parse_time("2025-03-04T09:00:00+00:00"));
    auto tracker = std::make_shared<TrackerState>(db, rules, windows, clock);
    auto monitor = std::make_shared<FocusMonitorState>(db, rules, windows, clock);

    Problems problems;
    std::atomic<bool> done{false};
    std::vector<std::thread> helpers;

    // The fast clock: a second passes and every sleeping worker wakes, over and over.
    helpers.emplace_back([&] {
        while (!done.load()) {
            clock->advance(1s);
            clock->wake_sleepers();
            std::this_thread::sleep_for(100us);
        }
    });
    // The desktop: the window in front changes, now and then it cannot be read
    // or the user is idle.
    helpers.emplace_back([&] {
        const std::vector<ForegroundWindow> shown = {
            {"main.cpp", "/usr/bin/editor", "Editor"},
            {"general", "/usr/bin/chat", "Chat"},
            {"news.example - Browser", "/usr/bin/browser", "Browser"},
            {"bank.example - Browser", "/usr/bin/browser", "Browser"},
        };
        for (std::size_t i = 0; !done.load(); ++i) {
            if (i % 7 == 6) {
                windows->fail_window_reads();
            } else {
                windows->set_window(shown[i % shown.size()]);
            }
            windows->set_idle_milliseconds(i % 11 == 10 ? 61'000 : 0);
            std::this_thread::sleep_for(300us);
        }
    });
    // The privacy-rule refresh: the cache replaced whole, never under the Db lock.
    helpers.emplace_back([&] {
        const PrivacyRule bank{"b", std::nullopt, "domain", "bank.example", "never_record", std::nullopt};
        const PrivacyRule chat{"c", std::nullopt, "app", "chat", "never_sync", std::nullopt};
        for (std::size_t i = 0; !done.load(); ++i) {
            {
                std::unique_lock lock(rules->mutex);
                rules->rules = i % 2 ? std::vector<PrivacyRule>{bank, chat} : std::vector<PrivacyRule>{bank};
            }
            std::this_thread::sleep_for(1ms);
        }
    });
    // A second reader of the store's invariants, all through the run.
    helpers.emplace_back([&] {
        while (!done.load()) {
            check(problems, census(db), "checker");
            std::this_thread::sleep_for(2ms);
        }
    });

    start_tracker(tracker);

    std::mutex finished_mutex;
    std::condition_variable finished_cv;
    int finished = 0;
    std::atomic<int> focus_starts{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < kWorkers; ++i) {
        workers.emplace_back([&, i] {
            work(i, db, clock, tracker, monitor, problems, focus_starts);
            std::lock_guard lock(finished_mutex);
            ++finished;
            finished_cv.notify_all();
        });
    }
    {
        std::unique_lock lock(finished_mutex);
        if (!finished_cv.wait_for(lock, kDeadlockTimeout, [&] { return finished == kWorkers; })) {
            // Threads stuck on each other's locks cannot be joined: end here, loudly.
            std::fprintf(stderr, "deadlock: %d of %d workers finished\n", finished, kWorkers);
            std::abort();
        }
    }
    for (auto& t : workers) t.join();
    done = true;
    for (auto& t : helpers) t.join();

    stop_tracker(*tracker);
    stop_focus_monitor(*monitor);
    EXPECT_TRUE(wait_for_tracker_loops(*tracker, 10s));
    EXPECT_TRUE(wait_for_focus_monitor_loops(*monitor, 10s));

    const Census end = census(db);
    check(problems, end, "at the end");
    for (const std::string& p : problems.list()) ADD_FAILURE() << p;
    EXPECT_GT(focus_starts.load(), 0);
    std::printf("stress: %d focus starts, %lld distractions, %lld activity blocks\n", focus_starts.load(),
                static_cast<long long>(end.distractions), static_cast<long long>(end.blocks));

    // Afterwards the monitor still starts cleanly: one loop, watching.
    {
        auto lock = db.lock();
        auto running = running_focus_session(lock.conn());
        ASSERT_TRUE(running.has_value());
        if (!*running) {
            ASSERT_TRUE(start_focus_in_store(lock.conn(), new_uuid_v4_text(), kBlocklist, std::nullopt, std::nullopt,
                                             clock->now(), clock->now())
                            .has_value());
        }
    }
    start_focus_monitor(monitor);
    ASSERT_TRUE(clock->wait_for_sleepers(1, 10s));
    EXPECT_TRUE(is_running(*monitor));
    EXPECT_EQ(monitor->worker.live_loops(), 1);
    stop_focus_monitor(*monitor);
    EXPECT_TRUE(wait_for_focus_monitor_loops(*monitor, 10s));
}

}  // namespace
}  // namespace kelvara
