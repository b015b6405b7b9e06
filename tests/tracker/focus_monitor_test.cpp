/*
 * Drives the focus monitor with a fake clock and a fake window source against a store in a
 * temporary folder, and checks what it leaves in the database, the last key and the current
 * warning. One test calls focus_tick directly; the others run the worker loop, which sleeps on the
 * fake clock until a test wakes or stops it. Waiting for the next sleep tells a test that the tick
 * is over and its results can be read. The database lock is shared with the loop, so the helpers
 * hold it only for their own call.
 */
#include "tracker/focus_monitor.h"

#include <gtest/gtest.h>

#include <functional>

#include "db/focus_blocklist.h"
#include "db/focus_distractions.h"
#include "db/focus_sessions.h"
#include "db/store.h"
#include "platform/fake/fake_clock.h"
#include "platform/fake/fake_window_source.h"
#include "support/uuid.h"
#include "testing/temp_dir.h"
#include "testing/test_title_cipher.h"
#include "testing/wait.h"

namespace kelvara {
namespace {

using namespace std::chrono_literals;

const Instant kBase = *parse_time("2025-03-04T09:00:00+00:00");

Instant at(int seconds) { return kBase + std::chrono::seconds(seconds); }

ForegroundWindow win(std::string app, std::string title) {
    // Braced values are evaluated left to right, so app is still whole when the path is built and
    // is moved away only by the last one.
    return ForegroundWindow{std::move(title), "/usr/bin/" + app, std::move(app)};
}

PrivacyRule privacy(std::string type, std::string value, std::string mode) {
    return PrivacyRule{"p", std::nullopt, std::move(type), std::move(value), std::move(mode), std::nullopt};
}

class FocusMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The monitor shares the fakes and the rule cache with the fixture, so what a test sets on
        // them is what the worker sees. Opening the store also sets the process-wide title cipher.
        monitor_ = std::make_shared<FocusMonitorState>(Db(testing::open_test_store(dir_)), rules_, windows_, clock_);
    }
    void TearDown() override {
        // The stop has to come first: a loop in the fake sleep would not end by itself, and the
        // wait would run out.
        stop_focus_monitor(*monitor_);
        EXPECT_TRUE(wait_for_focus_monitor_loops(*monitor_, 5s));
    }

    // Writes only the session row. Each test starts the monitor itself, so it can choose what
    // happens between the two.
    std::string start_session(const std::vector<FocusRule>& blocklist) {
        auto db = monitor_->db.lock();
        const std::string id = new_uuid_v4_text();
        auto s = start_focus_in_store(db.conn(), id, blocklist, std::nullopt, std::nullopt, clock_->now(),
                                      clock_->now());
        // gtest evaluates the streamed text only when the check fails, so error() is not asked of
        // a good result.
        EXPECT_TRUE(s.has_value()) << s.error();
        return id;
    }
    void stop_session() {
        auto db = monitor_->db.lock();
        auto s = stop_focus_in_store(db.conn(), std::nullopt, clock_->now());
        EXPECT_TRUE(s.has_value()) << s.error();
    }
    void sql(const std::string& text) {
        auto db = monitor_->db.lock();
        auto r = db.conn().exec(text);
        // A failed ASSERT leaves only this helper; the calling test goes on with the failure
        // recorded.
        ASSERT_TRUE(r.has_value()) << r.error();
    }
    // Reads the counter kept in the session row, not the number of distraction rows; the scripted
    // test compares both with its own list. An unreadable value gives -1, which equals no expected
    // count.
    std::int64_t stored_count(const std::string& session) {
        auto db = monitor_->db.lock();
        auto st = db.conn().prepare("SELECT distraction_count FROM focus_sessions WHERE id = ?1");
        EXPECT_TRUE(st.has_value());
        EXPECT_TRUE(st->bind(1, std::string_view(session)).has_value());
        EXPECT_EQ(st->step().value_or(false), true);
        return st->int64(0).value_or(-1);
    }
    std::vector<FocusDistraction> distractions(const std::string& session) {
        auto db = monitor_->db.lock();
        auto list = list_focus_distractions_in_store(db.conn(), session, -1);
        EXPECT_TRUE(list.has_value());
        return list.value_or(std::vector<FocusDistraction>{});
    }
    std::optional<std::string> last_key() {
        // The key has a mutex of its own, apart from the database lock, and is copied out while
        // that is held.
        std::lock_guard lock(monitor_->last_key_mutex);
        return monitor_->last_key;
    }
    // Lets the sleeping worker run one more tick and waits until it sleeps again.
    void step_loop() {
        // The count is taken before the wake. Taken afterwards it might already include the new
        // sleep, and the wait would be for one that never comes.
        const std::size_t sleeps = clock_->pauses().size();
        clock_->wake_sleepers();
        ASSERT_TRUE(clock_->wait_for_sleeps(sleeps + 1, 5s));
    }

    // Declared first and so destroyed last: the fixture lets go of the monitor and its store
    // before the folder is removed.
    testing::TempDir dir_;
    std::shared_ptr<FakeWindowSource> windows_ = std::make_shared<FakeWindowSource>();
    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(kBase);
    std::shared_ptr<PrivacyRuleCache> rules_ = std::make_shared<PrivacyRuleCache>();
    std::shared_ptr<FocusMonitorState> monitor_;
};

const FocusRule kChat{"app", "Chat"};
const FocusRule kNews{"domain", "www.news.example"};
const FocusRule kBrowser{"app", "Browser"};
const ForegroundWindow kEditor = win("Editor", "main.cpp");
// Raw texts: the monitor matches and keeps what the window gave, uncleaned.
const ForegroundWindow kChatGeneral = win("Chat", "gen\teral ");
const ForegroundWindow kChatRandom = win("Chat", "random");
const ForegroundWindow kNewsPage = win("Browser", "News.Example - Browser");
// Matches kBrowser by its app, so only the never_record rule for the domain keeps it from
// counting.
const ForegroundWindow kBankPage = win("Browser", "bank.example - Browser");

// A match counts when its key differs from the last one. Chat counts at step 1 but not at 2 and 3,
// where the key is the same. The news page counts at 4, and again at 6 and 8 because the editor
// and the bank page cleared the key in between. With step 15 that makes five.
TEST_F(FocusMonitorTest, ScriptedWindowSequenceCountsEachDistractionOnce) {
    {
        // The block releases the rules before the loop starts, since the monitor uses the same
        // cache.
        std::unique_lock lock(rules_->mutex);
        // Only "never_record" keeps a window out; other modes are not looked at.
        rules_->rules = {privacy("app", "Chat", "never_sync"), privacy("app", "Chat", "Never_Record"),
                         privacy("domain", "bank.example", "never_record")};
    }
    // The order matters: the news page matches both kNews and kBrowser, and the earlier entry
    // gives the key.
    const std::string session = start_session({kChat, kNews, kBrowser});

    struct Step {
        std::string what;
        std::optional<ForegroundWindow> window;  // none: the read fails
        std::optional<FocusRule> counted;        // the entry a stored distraction counts under
        std::optional<std::string> key;          // the last key after the tick
        std::function<void()> before = {};
    };
    const std::vector<Step> steps = {
        {"a window matching no entry", kEditor, std::nullopt, std::nullopt},
        {"the first match counts once", kChatGeneral, kChat, "app:Chat"},
        {"the same window again", kChatGeneral, std::nullopt, "app:Chat"},
        {"another window of the same entry", kChatRandom, std::nullopt, "app:Chat"},
        {"two entries match: the first one counts", kNewsPage, kNews, "domain:www.news.example"},
        {"leaving ends the distraction", kEditor, std::nullopt, std::nullopt},
        {"coming back counts again", kNewsPage, kNews, "domain:www.news.example"},
        {"never_record beside a blocklist match is not counted", kBankPage, std::nullopt, std::nullopt},
        {"never_record ended the distraction", kNewsPage, kNews, "domain:www.news.example"},
        {"an unreadable window keeps the last key", std::nullopt, std::nullopt, "domain:www.news.example"},
        {"the same entry after the failed read", kNewsPage, std::nullopt, "domain:www.news.example"},
        {"a new default blocklist leaves the running session's copy alone", kEditor, std::nullopt, std::nullopt,
         [&] {
             auto db = monitor_->db.lock();
             // If the running session followed the new default, the editor in front would now
             // match and leave the key "app:Editor" instead of none.
             ASSERT_TRUE(save_focus_blocklist_in_store(db.conn(), {FocusRule{"app", "Editor"}}).has_value());
         }},
        {"a failed write is not counted", kChatGeneral, std::nullopt, "app:Chat",
         [&] {
             // The trigger makes the insert fail, so the stored count stays at 4. The key still
             // moves to "app:Chat", which is why the next step does not try again even though the
             // trigger is gone.
             sql("CREATE TRIGGER refuse BEFORE INSERT ON focus_distractions "
                 "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END;");
         }},
        {"and not tried again while the entry stays in front", kChatGeneral, std::nullopt, "app:Chat",
         [&] { sql("DROP TRIGGER refuse;"); }},
        {"leaving", kEditor, std::nullopt, std::nullopt},
        {"coming back after the failure counts", kChatGeneral, kChat, "app:Chat"},
    };

    struct Counted {
        ForegroundWindow window;
        FocusRule rule;
        int at;
    };
    // Grows by one at each step that should count, so its size is the expected count and its last
    // element the expected warning.
    std::vector<Counted> counted;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        SCOPED_TRACE("step " + std::to_string(i) + ": " + s.what);
        if (s.before) s.before();
        // Each step gets its own time, so noticed_at shows which tick stored a row: step 4 runs at
        // 8 seconds, 09:00:08.
        const int t = static_cast<int>(i) * 2;
        clock_->set(at(t));
        if (s.window) {
            windows_->set_window(*s.window);
        } else {
            windows_->fail_window_reads();
        }
        // The loop checks once before its first sleep, so step 0 needs no wake, only the window
        // set beforehand.
        if (i == 0) {
            start_focus_monitor(monitor_);
            ASSERT_TRUE(clock_->wait_for_sleeps(1, 5s));
        } else {
            step_loop();
        }
        if (s.counted) counted.push_back({*s.window, *s.counted, t});

        EXPECT_EQ(stored_count(session), static_cast<std::int64_t>(counted.size()));
        EXPECT_EQ(last_key(), s.key);
        const auto warning = current_focus_warning(*monitor_);
        if (counted.empty()) {
            EXPECT_EQ(warning, std::nullopt);
        } else {
            // The warning outlasts its distraction: at step 5 the editor is in front, yet the
            // warning still names the news page of step 4 with a count of 2.
            const Counted& c = counted.back();
            EXPECT_EQ(warning, (FocusWarning{session, c.window.app_name, c.window.title, c.rule.rule_type,
                                             c.rule.match_value, format_time(at(c.at)),
                                             static_cast<std::int64_t>(counted.size())}));
        }
        EXPECT_TRUE(is_running(*monitor_));
    }

    // One row per counted distraction, with the raw texts and the entry as stored.
    auto rows = distractions(session);
    ASSERT_EQ(rows.size(), counted.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // With five counted, rows[0] is compared with counted[4], the one from step 15, and
        // rows[4] with counted[0].
        const Counted& c = counted[counted.size() - 1 - i];  // newest first
        EXPECT_EQ(rows[i].app_name, c.window.app_name);
        EXPECT_EQ(rows[i].window_title, c.window.title);
        EXPECT_EQ(rows[i].rule_type, c.rule.rule_type);
        EXPECT_EQ(rows[i].match_value, c.rule.match_value);
        EXPECT_EQ(rows[i].noticed_at, format_time(at(c.at)));
    }
    // Neither the failed window read nor the failed write ended the loop.
    EXPECT_EQ(monitor_->worker.live_loops(), 1);
}

TEST_F(FocusMonitorTest, StopEndsTheLoopAtOnceAndTheWarningStaysUntilTheNextStartOrADismissal) {
    const std::string first = start_session({kChat});
    windows_->set_window(kChatGeneral);
    start_focus_monitor(monitor_);
    ASSERT_TRUE(clock_->wait_for_sleeps(1, 5s));
    ASSERT_TRUE(current_focus_warning(*monitor_).has_value());

    stop_session();
    stop_focus_monitor(*monitor_);
    EXPECT_FALSE(is_running(*monitor_));
    EXPECT_EQ(last_key(), std::nullopt);
    // The fake sleep never ends by itself: only the stop can have woken the loop.
    EXPECT_TRUE(wait_for_focus_monitor_loops(*monitor_, 5s));
    ASSERT_TRUE(current_focus_warning(*monitor_).has_value());
    EXPECT_EQ(current_focus_warning(*monitor_)->session_id, first);

    // A new start clears the old warning before its first check.
    const std::string second = start_session({kChat});
    windows_->set_window(kEditor);
    start_focus_monitor(monitor_);
    // Sleeps are counted over the clock's whole life: the first loop made one, so the new loop's
    // first is number 2.
    ASSERT_TRUE(clock_->wait_for_sleeps(2, 5s));
    EXPECT_EQ(current_focus_warning(*monitor_), std::nullopt);

    // A dismissal keeps the key: the distraction in front is not warned about again.
    windows_->set_window(kChatRandom);
    step_loop();
    ASSERT_TRUE(current_focus_warning(*monitor_).has_value());
    dismiss_focus_warning(*monitor_);
    EXPECT_EQ(current_focus_warning(*monitor_), std::nullopt);
    step_loop();
    EXPECT_EQ(current_focus_warning(*monitor_), std::nullopt);
    EXPECT_EQ(stored_count(second), 1);
    EXPECT_EQ(last_key(), "app:Chat");
    dismiss_focus_warning(*monitor_);  // nothing to dismiss: no change
    EXPECT_EQ(current_focus_warning(*monitor_), std::nullopt);
}

TEST_F(FocusMonitorTest, ASessionEndedByAnotherPathEndsTheLoopAtItsNextCheck) {
    start_session({kChat});
    windows_->set_window(kChatGeneral);
    start_focus_monitor(monitor_);
    start_focus_monitor(monitor_);  // already running: no second worker
    ASSERT_TRUE(clock_->wait_for_sleeps(1, 5s));
    EXPECT_EQ(monitor_->worker.live_loops(), 1);
    EXPECT_EQ(last_key(), "app:Chat");

    // Ends the row directly, without telling the monitor, so the loop can learn of it only from
    // the store.
    sql("UPDATE focus_sessions SET ended_at = started_at");
    // step_loop() would not do here: it waits for another sleep, and this loop ends instead.
    clock_->wake_sleepers();
    EXPECT_TRUE(wait_for_focus_monitor_loops(*monitor_, 5s));
    EXPECT_FALSE(is_running(*monitor_));
    EXPECT_EQ(last_key(), std::nullopt);
    EXPECT_TRUE(current_focus_warning(*monitor_).has_value());
    // The single pause is the one after the first check; the loop ended without sleeping again.
    EXPECT_EQ(clock_->pauses().size(), 1u);
}

TEST_F(FocusMonitorTest, AnUnreadableSessionIsDroppedAndTheLoopGoesOn) {
    start_session({kChat});
    windows_->set_window(kChatGeneral);
    // No worker is started, so each tick runs on the test's own thread and its result can be
    // checked at once.
    ASSERT_EQ(focus_tick(*monitor_), FocusTick::GoOn);
    EXPECT_EQ(last_key(), "app:Chat");

    // With the table renamed the session read fails, which must not be taken for "no session": the
    // tick answers GoOn, not Stop, and the key stays although the editor is now in front.
    sql("ALTER TABLE focus_sessions RENAME TO focus_sessions_away");
    windows_->set_window(kEditor);
    EXPECT_EQ(focus_tick(*monitor_), FocusTick::GoOn);
    EXPECT_EQ(last_key(), "app:Chat") << "nothing is looked at when the session cannot be read";
    sql("ALTER TABLE focus_sessions_away RENAME TO focus_sessions");

    // The same window with the table back: now the editor is looked at and clears the key.
    EXPECT_EQ(focus_tick(*monitor_), FocusTick::GoOn);
    EXPECT_EQ(last_key(), std::nullopt);
    stop_session();
    EXPECT_EQ(focus_tick(*monitor_), FocusTick::Stop);
    EXPECT_FALSE(is_running(*monitor_)) << "a tick tied to no run leaves the flag alone";
}

TEST_F(FocusMonitorTest, StopThenStartWithinOneSleepLeavesOneWatchingLoop) {
    start_session({kChat});
    windows_->set_window(kEditor);
    start_focus_monitor(monitor_);
    ASSERT_TRUE(clock_->wait_for_sleeps(1, 5s));

    stop_focus_monitor(*monitor_);
    start_focus_monitor(monitor_);
    ASSERT_TRUE(clock_->wait_for_sleeps(2, 5s));
    // The second sleep belongs to the new loop; the old one may still be on its way out, so its
    // end is waited for.
    ASSERT_TRUE(testing::wait_until([&] { return monitor_->worker.live_loops() == 1; }, 5s));
    EXPECT_EQ(clock_->sleepers(), 1);
    EXPECT_TRUE(is_running(*monitor_));

    // Waking the sleepers wakes the one loop: one more window read, not two.
    const int reads = windows_->window_reads();
    step_loop();
    EXPECT_EQ(windows_->window_reads(), reads + 1);
    EXPECT_EQ(monitor_->worker.live_loops(), 1);
    EXPECT_TRUE(is_running(*monitor_));
}

// A loop that finds no session ends; a session started meanwhile must still end
// up watched by exactly one loop, whether the stop came from stop_focus or the
// row was ended by another path.
TEST_F(FocusMonitorTest, ALoopThatSawNoSessionNeverLeavesANewerSessionUnwatched) {
    windows_->set_window(kEditor);
    for (const bool with_stop : {true, false}) {
        // How far the old loop gets before the new session appears depends on thread timing, so
        // each case is repeated to meet different orders.
        for (int round = 0; round < 25; ++round) {
            SCOPED_TRACE(std::string(with_stop ? "stopped" : "ended elsewhere") + ", round " +
                         std::to_string(round));
            start_session({kChat});
            start_focus_monitor(monitor_);
            // Waits for a loop that is asleep now, not for a total of sleeps, because the number
            // made in earlier rounds can vary.
            ASSERT_TRUE(testing::wait_until([&] { return clock_->sleepers() == 1; }, 5s));

            // The loop wakes and ends the session's check while the session goes
            // away and a new one starts right behind it.
            const int reads = windows_->window_reads();
            // Holding the database stops the woken loop at its session check. Its window read
            // comes before that, so a higher read count shows that the tick has begun.
            std::optional<Db::Lock> hold(monitor_->db.lock());
            clock_->wake_sleepers();
            ASSERT_TRUE(testing::wait_until([&] { return windows_->window_reads() > reads; }, 5s));
            // Runs on the held connection, because sql() would ask for the lock this thread
            // already has.
            ASSERT_TRUE(hold->conn().execute("UPDATE focus_sessions SET ended_at = started_at").has_value());
            // From here the old loop can find the session ended, while start_session() below needs
            // the same lock to add the new one.
            hold.reset();
            if (with_stop) stop_focus_monitor(*monitor_);
            start_session({kChat});
            start_focus_monitor(monitor_);

            // Both conditions are needed: one live loop may still be the old one ending, and one
            // sleeper may have another loop running beside it.
            ASSERT_TRUE(
                testing::wait_until([&] { return monitor_->worker.live_loops() == 1 && clock_->sleepers() == 1; }, 5s));
            EXPECT_TRUE(is_running(*monitor_));

            // Leaves no open session and no loop behind, so the next round starts its own.
            stop_session();
            stop_focus_monitor(*monitor_);
            ASSERT_TRUE(wait_for_focus_monitor_loops(*monitor_, 5s));
        }
    }
}

}  // namespace
}  // namespace kelvara
