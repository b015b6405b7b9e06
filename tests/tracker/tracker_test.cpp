#include "tracker/tracker.h"

#include <gtest/gtest.h>

#include <optional>

#include "db/activity_blocks.h"
#include "db/store.h"
#include "platform/fake/fake_clock.h"
#include "platform/fake/fake_window_source.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace kelvara {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

const Instant kBase = *parse_time("2025-03-04T09:00:00+00:00");

Instant at(double seconds) {
    return kBase + std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

struct Win {
    std::string app;
    std::string title;
    std::string exe = "/usr/bin/editor";
};

const Win kEditorMain{"Editor", "main.cpp"};
const Win kEditorOther{"Editor", "tracker.cpp"};
const Win kBrowser{"Browser", "News", "/usr/lib/browser/browser"};

struct Step {
    double at;
    std::optional<Win> window;             // none: the read fails
    std::optional<std::uint64_t> idle_ms = 0;  // none: the idle read fails
};

struct Block {
    std::string app;
    std::string title;
    double start;
    double end;
    std::optional<std::string> process = "editor";
};

PrivacyRule rule(std::string type, std::string value, std::string mode) {
    return PrivacyRule{"r", std::nullopt, std::move(type), std::move(value), std::move(mode), std::nullopt};
}

class TrackerTest : public ::testing::Test {
protected:
    // A fresh store each time: TickTable sets up once per scenario.
    void SetUp() override {
        dir_.emplace();
        auto conn = open_store(dir_->file("activity.db"));
        ASSERT_TRUE(conn.has_value()) << conn.error();
        tracker_ = std::make_shared<TrackerState>(Db(std::move(*conn)), rules_, windows_, clock_);
    }
    void TearDown() override {
        if (tracker_) {
            stop_tracker(*tracker_);
            EXPECT_TRUE(wait_for_tracker_loops(*tracker_, 5s));
        }
    }

    void show(const Win& w) { windows_->set_window(ForegroundWindow{w.title, w.exe, w.app}); }

    // The loop started with the editor in front, asleep after its first look.
    void start_with_the_editor_in_front() {
        show(kEditorMain);
        start_tracker(tracker_);
        ASSERT_TRUE(clock_->wait_for_sleeps(1, 5s));
    }

    void run(const Step& s) {
        clock_->set(at(s.at));
        if (s.window) {
            show(*s.window);
        } else {
            windows_->fail_window_reads();
        }
        if (s.idle_ms) {
            windows_->set_idle_milliseconds(*s.idle_ms);
        } else {
            windows_->fail_idle_reads();
        }
        tracker_tick(*tracker_);
    }

    std::vector<ActivityBlock> stored() {
        auto db = tracker_->db.lock();
        auto blocks = blocks_between(db.conn(), at(-100000), at(100000));
        EXPECT_TRUE(blocks.has_value());
        return blocks.value_or(std::vector<ActivityBlock>{});
    }

    void expect_stored(const std::vector<Block>& expected, const std::string& context = {}) {
        const auto blocks = stored();
        ASSERT_EQ(blocks.size(), expected.size()) << context;
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            SCOPED_TRACE(context + " block " + std::to_string(i));
            EXPECT_EQ(blocks[i].app_name, expected[i].app);
            EXPECT_EQ(blocks[i].window_title, expected[i].title);
            EXPECT_EQ(blocks[i].start_time, format_time(at(expected[i].start)));
            EXPECT_EQ(blocks[i].end_time, format_time(at(expected[i].end)));
            EXPECT_EQ(blocks[i].process_name, expected[i].process);
            EXPECT_EQ(blocks[i].id.size(), 36u);
        }
    }

    std::optional<testing::TempDir> dir_;
    std::shared_ptr<FakeWindowSource> windows_ = std::make_shared<FakeWindowSource>();
    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(kBase);
    std::shared_ptr<PrivacyRuleCache> rules_ = std::make_shared<PrivacyRuleCache>();
    std::shared_ptr<TrackerState> tracker_;
};

struct Scenario {
    std::string name;
    std::vector<Step> steps;
    std::optional<double> close_at;
    std::vector<Block> expected;
    std::vector<PrivacyRule> rules = {};
};

TEST_F(TrackerTest, TickTable) {
    const Win editor_moved{"Editor", "main.cpp", "/opt/editor-2/bin/editor-next"};
    const std::vector<Scenario> scenarios = {
        {"first tick opens a block and records nothing", {{0, kEditorMain}}, std::nullopt, {}},
        {"an unchanged window records nothing until it changes",
         {{0, kEditorMain}, {2, kEditorMain}, {4, kEditorMain}, {6, kBrowser}},
         std::nullopt,
         {{"Editor", "main.cpp", 0, 6}}},
        {"a title change alone ends the block at the tick and starts the next there",
         {{0, kEditorMain}, {2.5, kEditorOther}, {5, kBrowser}},
         std::nullopt,
         {{"Editor", "main.cpp", 0, 2.5}, {"Editor", "tracker.cpp", 2.5, 5}}},
        {"a new process under the same name and title keeps the block and its first process",
         {{0, kEditorMain}, {2, editor_moved}, {4, kBrowser}},
         std::nullopt,
         {{"Editor", "main.cpp", 0, 4, "editor"}}},
        {"59.999 s without input is still active",
         {{0, kEditorMain}, {2, kEditorMain, 59'999}, {4, kBrowser}},
         std::nullopt,
         {{"Editor", "main.cpp", 0, 4}}},
        {"60 s without input closes the block when seen; none opens until input returns",
         {{0, kEditorMain}, {61, kEditorMain, 60'000}, {71, kBrowser, 70'000}, {81, kEditorMain, 0}},
         85,
         {{"Editor", "main.cpp", 0, 61}, {"Editor", "main.cpp", 81, 85}}},
        {"an idle read that fails counts as active",
         {{0, kEditorMain}, {2, kEditorMain, std::nullopt}, {4, kBrowser, std::nullopt}},
         std::nullopt,
         {{"Editor", "main.cpp", 0, 4}}},
        {"ticks 91 s apart end the block at the earlier tick",
         {{0, kEditorMain}, {10, kEditorMain}, {101, kEditorMain}},
         105,
         {{"Editor", "main.cpp", 0, 10}, {"Editor", "main.cpp", 101, 105}}},
        {"ticks 90.9 s apart keep the block",
         {{0, kEditorMain}, {10, kEditorMain}, {100.9, kEditorMain}},
         105,
         {{"Editor", "main.cpp", 0, 105}}},
        {"a clock that went backwards does not fire the gap rule",
         {{0, kEditorMain}, {50, kEditorMain}, {100, kEditorMain}, {150, kEditorMain}, {200, kEditorMain},
          {100, kEditorMain}, {102, kBrowser}},
         105,
         {{"Editor", "main.cpp", 0, 102}, {"Browser", "News", 102, 105, "browser"}}},
        {"failed reads change nothing: the block runs on",
         {{0, kEditorMain}, {2, std::nullopt}, {4, std::nullopt}, {6, kBrowser}},
         std::nullopt,
         {{"Editor", "main.cpp", 0, 6}}},
        {"a never_record app rule drops every block of that app",
         {{0, kEditorMain}, {3, kEditorOther}, {6, kBrowser}},
         9,
         {{"Browser", "News", 6, 9, "browser"}},
         {rule("app", " EDIT", "never_record")}},
        {"a never_record domain rule drops blocks by title",
         {{0, kEditorMain}, {3, kBrowser}},
         6,
         {{"Editor", "main.cpp", 0, 3}},
         {rule("domain", "www.news", "never_record")}},
        {"modes other than exactly never_record drop nothing",
         {{0, kEditorMain}, {3, kBrowser}},
         6,
         {{"Editor", "main.cpp", 0, 3}, {"Browser", "News", 3, 6, "browser"}},
         {rule("app", "edit", "Never_Record"), rule("app", "edit", "never_sync"), rule("app", "edit", " never_record")}},
        {"a block shorter than 1 s is not stored",
         {{0, kEditorMain}, {0.5, kBrowser}, {3, kEditorMain}},
         6,
         {{"Browser", "News", 0.5, 3, "browser"}, {"Editor", "main.cpp", 3, 6}}},
        {"a block opened less than 1 s before idleness is not stored",
         {{0, kEditorMain}, {0.9, kEditorMain, 60'000}},
         std::nullopt,
         {}},
        {"texts are cleaned before they are compared and stored",
         {{0, Win{" Editor\t", "main\n.cpp\0tail"s}}, {2, Win{"Editor", "main.cpp"}}},
         4,
         {{"Editor", "main.cpp", 0, 4}}},
        {"the process name is the executable's file name, none when it is not text",
         {{0, Win{"Tool", "a", "/opt/tools/bin/tool.bin"}}, {2, Win{"Tool", "b", "/opt/\xff\xfe"}}},
         4,
         {{"Tool", "a", 0, 2, "tool.bin"}, {"Tool", "b", 2, 4, std::nullopt}}},
    };

    for (const auto& s : scenarios) {
        SetUp();
        if (HasFatalFailure()) return;
        {
            std::unique_lock lock(rules_->mutex);
            rules_->rules = s.rules;
        }
        for (const auto& step : s.steps) run(step);
        if (s.close_at) close_open_block(*tracker_, at(*s.close_at));
        expect_stored(s.expected, s.name);
        TearDown();
        rules_ = std::make_shared<PrivacyRuleCache>();
        windows_ = std::make_shared<FakeWindowSource>();
        clock_ = std::make_shared<FakeClock>(kBase);
        tracker_.reset();
    }
}

TEST_F(TrackerTest, SampleShowsTheWindowThenTheFirstIdleSecondsAndOutlivesTheStop) {
    EXPECT_EQ(current_activity(*tracker_), std::nullopt);

    {
        std::unique_lock lock(rules_->mutex);
        rules_->rules = {rule("app", "editor", "never_record")};
    }
    run({0, Win{"Editor", " main.cpp "}, 1'500});
    // A window that is never recorded still shows as the current sample.
    EXPECT_EQ(current_activity(*tracker_), (CurrentActivity{"Editor", "main.cpp", "editor", false, 1}));

    clock_->set(at(60));
    windows_->set_idle_milliseconds(60'000);
    EXPECT_EQ(tracker_tick(*tracker_), 60u);
    const CurrentActivity idle{"Idle", "Away (60s)", std::nullopt, true, 60};
    EXPECT_EQ(current_activity(*tracker_), idle);

    clock_->set(at(70));
    windows_->set_idle_milliseconds(70'400);
    EXPECT_EQ(tracker_tick(*tracker_), 70u);
    EXPECT_EQ(current_activity(*tracker_), idle) << "the idle sample keeps the seconds of the first idle tick";
    EXPECT_EQ(windows_->window_reads(), 1) << "no window is read while idle";

    stop_tracker(*tracker_);
    EXPECT_EQ(current_activity(*tracker_), idle);
    EXPECT_TRUE(stored().empty());
}

TEST_F(TrackerTest, LoopSleepsTwoSecondsWhileActiveAndTenWhileIdle) {
    show(kEditorMain);
    start_tracker(tracker_);
    start_tracker(tracker_);  // already running: no second worker
    ASSERT_TRUE(clock_->wait_for_sleeps(1, 5s));
    EXPECT_TRUE(is_running(*tracker_));

    windows_->set_idle_milliseconds(60'000);
    clock_->wake_sleepers();
    ASSERT_TRUE(clock_->wait_for_sleeps(2, 5s));
    windows_->set_idle_milliseconds(59'999);
    clock_->wake_sleepers();
    ASSERT_TRUE(clock_->wait_for_sleeps(3, 5s));

    EXPECT_EQ(clock_->pauses(), (std::vector<std::chrono::milliseconds>{2s, 10s, 2s}));
    EXPECT_EQ(tracker_->worker.live_loops(), 1);
}

TEST_F(TrackerTest, StopWakesTheSleepingLoopAndRecordsTheBlockUpToTheStop) {
    ASSERT_NO_FATAL_FAILURE(start_with_the_editor_in_front());

    clock_->set(at(5));
    stop_tracker(*tracker_);
    EXPECT_FALSE(is_running(*tracker_));
    // The fake sleep never ends by itself: only the stop can have woken the loop.
    EXPECT_TRUE(wait_for_tracker_loops(*tracker_, 5s));
    expect_stored({{"Editor", "main.cpp", 0, 5}});

    stop_tracker(*tracker_);  // stopping again with nothing open stores nothing
    expect_stored({{"Editor", "main.cpp", 0, 5}});
}

TEST_F(TrackerTest, StopThenStartWithinOneSleepLeavesOneLoop) {
    ASSERT_NO_FATAL_FAILURE(start_with_the_editor_in_front());

    clock_->set(at(5));
    stop_tracker(*tracker_);
    start_tracker(tracker_);
    ASSERT_TRUE(clock_->wait_for_sleeps(2, 5s));
    ASSERT_TRUE(testing::wait_until([&] { return tracker_->worker.live_loops() == 1; }, 5s));
    EXPECT_EQ(clock_->sleepers(), 1);

    // Waking the sleepers wakes the one loop: one more window read, not two.
    const int reads = windows_->window_reads();
    clock_->set(at(7));
    clock_->wake_sleepers();
    ASSERT_TRUE(clock_->wait_for_sleeps(3, 5s));
    EXPECT_EQ(windows_->window_reads(), reads + 1);

    clock_->set(at(9));
    stop_tracker(*tracker_);
    expect_stored({{"Editor", "main.cpp", 0, 5}, {"Editor", "main.cpp", 5, 9}});
}

TEST_F(TrackerTest, ALoopThatWakesAfterANewStartLeavesTheNewRunsBlockAlone) {
    ASSERT_NO_FATAL_FAILURE(start_with_the_editor_in_front());

    // A run that ends without its stop signal firing does not wake the loop:
    // it sleeps on while a new run starts and opens its own block.
    clock_->set(at(5));
    tracker_->worker.end_run(tracker_->worker.current_run());
    close_open_block(*tracker_, at(5));
    start_tracker(tracker_);
    ASSERT_TRUE(clock_->wait_for_sleeps(2, 5s));
    EXPECT_EQ(clock_->sleepers(), 2);

    // Both wake; the old loop must end without closing the new run's block.
    clock_->set(at(7));
    clock_->wake_sleepers();
    ASSERT_TRUE(testing::wait_until([&] { return tracker_->worker.live_loops() == 1; }, 5s));
    ASSERT_TRUE(clock_->wait_for_sleeps(3, 5s));

    clock_->set(at(9));
    stop_tracker(*tracker_);
    expect_stored({{"Editor", "main.cpp", 0, 5}, {"Editor", "main.cpp", 5, 9}});
}

}  // namespace
}  // namespace kelvara
