// Acting on links and launch flags: at the first launch, in the running copy
// when a second copy hands its arguments over, and for links the deep-link
// extension delivers later.
#include <gtest/gtest.h>

#include "db/activity_blocks.h"
#include "db/app_meta.h"
#include "lib/launch.h"
#include "testing/in_process_app.h"
#include "testing/text_count.h"
#include "testing/wait.h"
#include "tracker/tracker.h"

namespace kelvara {
namespace {

using namespace std::chrono_literals;
using testing::count_of;
using testing::InProcessApp;

const std::vector<std::string> kShown{"show", "unminimize", "set_focus"};

std::vector<std::string> repeat(const std::vector<std::string>& items, int times) {
    std::vector<std::string> out;
    for (int i = 0; i < times; ++i) out.insert(out.end(), items.begin(), items.end());
    return out;
}

// A running copy with the editor in front; tracking paused when asked.
class RunningCopy {
public:
    explicit RunningCopy(bool paused = false) {
        program.windows->set_window({"main.cpp", "/usr/bin/editor", "Editor"});
        {
            Connection conn = program.prepare_store();
            EXPECT_TRUE(set_tracking_paused(conn, paused));
        }
        EXPECT_TRUE(program.build({"kelvara-time"}));
        program.start();
        state = program.state();
        EXPECT_TRUE(state);
        if (!paused) {
            EXPECT_TRUE(testing::wait_until([&] { return testing::has_open_block(*state->tracker); }, 5s));
        }
        // The hand-over comes a while after the block opened.
        program.clock->set(testing::kStartTime + 30s);
    }

    // A second copy started with `args`: its hand-over as the running copy
    // receives it. Answers what the running copy printed on its standard output.
    std::string second_copy(std::vector<std::string> args) {
        ::testing::internal::CaptureStdout();
        program.on_main([&] { on_second_instance(program.app(), args, "/tmp"); });
        return ::testing::internal::GetCapturedStdout();
    }

    std::size_t stored_blocks() {
        auto lock = state->db.lock();
        auto blocks = select_recent_activity(lock.conn(), -1);
        return blocks ? blocks->size() : 0;
    }

    InProcessApp program;
    std::shared_ptr<AppState> state;
};

TEST(SecondInstance, TheRunningCopyActsOnTheHandedOverArguments) {
    struct Case {
        std::vector<std::string> args;
        bool paused;
        std::string out;
        std::vector<std::string> actions;  // payloads of "deep-link://action", in order
        bool tracking;
        std::size_t blocks;
        std::vector<std::string> records;  // each written exactly once unless listed twice
        int shown;                         // how often the window was brought up
    };
    const std::string focus50 = R"({"kind":"startFocus","minutes":50})";
    const Case cases[] = {
        {{"kelvara-time"}, false, "", {}, true, 0, {}, 1},
        {{"kelvara-time", "--version"}, false, "0.5.0\n", {}, true, 0, {}, 1},
        {{"kelvara-time", "-V", "--stop-tracking"}, false, "0.5.0\n", {}, true, 0, {}, 1},
        {{"kelvara-time", "--stop-tracking"}, false, "", {}, false, 1, {"tracking stopped by command line"}, 1},
        {{"kelvara-time", "--start-tracking"}, true, "", {}, true, 0, {"tracking started by command line"}, 1},
        {{"kelvara-time", "--show"}, false, "", {}, true, 0, {}, 2},
        // A sole link: once through the extension's delivery, once among the arguments.
        {{"kelvara-time", "kelvaratime://focus/start?minutes=50"}, false, "", {focus50, focus50}, true, 0,
         {"deep link handled: StartFocus { minutes: 50 }", "deep link handled: StartFocus { minutes: 50 }"}, 3},
        // Beside another argument the extension passes it over: once.
        {{"kelvara-time", "--show", "kelvaratime://settings/privacy"}, false, "", {R"({"kind":"openPrivacy"})"}, true,
         0, {"deep link handled: OpenPrivacy"}, 3},
        {{"kelvara-time", "--start-tracking", "kelvaratime://"}, true, "", {R"({"kind":"show"})"}, true, 0,
         {"tracking started by command line", "deep link handled: Show"}, 2},
        // User info, a port, a tab, and "+" read as a blank (so not a number).
        {{"kelvara-time", "kelvaratime://user:pw@focus:99/st\tart?minutes=+30"}, false, "",
         {R"({"kind":"startFocus","minutes":25})", R"({"kind":"startFocus","minutes":25})"}, true, 0, {}, 3},
        {{"kelvara-time", "KELVARATIME:///Focus/Start/?minutes=0"}, false, "",
         {R"({"kind":"startFocus","minutes":1})", R"({"kind":"startFocus","minutes":1})"}, true, 0, {}, 3},
        {{"kelvara-time", "https://example.com/focus/start", "kelvaratimex://focus/start"}, false, "", {}, true, 0, {}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        RunningCopy copy(c.paused);
        const std::size_t records_before = copy.program.log().size();
        const std::string out = copy.second_copy(c.args);

        EXPECT_EQ(out, c.out);
        EXPECT_EQ(copy.program.events("deep-link://action"), c.actions);
        EXPECT_EQ(is_running(*copy.state->tracker), c.tracking);
        EXPECT_EQ(copy.stored_blocks(), c.blocks);
        EXPECT_EQ(copy.program.headless().main_window()->calls(), repeat(kShown, c.shown));
        EXPECT_EQ(copy.program.quit(), 0);  // the running copy ended only now

        const std::string log = copy.program.log().substr(records_before);
        for (const auto& record : c.records) {
            const std::size_t expected = static_cast<std::size_t>(std::count(c.records.begin(), c.records.end(), record));
            EXPECT_EQ(count_of(log, "[desktop_lib][INFO] " + record + "\n"), expected) << log;
        }
        if (c.records.empty()) {
            EXPECT_EQ(count_of(log, "by command line"), 0u) << log;
        }
        // The tracking flags never touch the stored switch.
        auto lock = copy.state->db.lock();
        EXPECT_EQ(is_tracking_enabled(lock.conn()), !c.paused);
    }
}

TEST(SecondInstance, TheLogDirectoryIsPrintedByTheRunningCopy) {
    RunningCopy copy;
    EXPECT_EQ(copy.second_copy({"kelvara-time", "--log-dir"}),
              (copy.program.home() / ".local/state/com.timekelvara.desktop/logs").string() + "\n");
    EXPECT_TRUE(copy.program.state());
}

TEST(DeepLinks, AtTheFirstLaunchOnlyASoleLinkIsActedOn) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> actions;
    };
    const Case cases[] = {
        {{"kelvara-time", "kelvaratime://focus/start?minutes=50"}, {R"({"kind":"startFocus","minutes":50})"}},
        {{"kelvara-time", "--show", "kelvaratime://focus/start"}, {}},
        {{"kelvara-time", "kelvaratime://focus/start", "--autostart"}, {}},
        {{"kelvara-time", "mailto:someone@example.com"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1]);
        InProcessApp program;
        ASSERT_TRUE(program.build(c.args));
        program.start();
        ASSERT_TRUE(program.state());
        EXPECT_EQ(program.events("deep-link://action"), c.actions);
        EXPECT_EQ(program.quit(), 0);
    }
}

TEST(DeepLinks, LaterLinksArriveAsAJsonArrayOfTexts) {
    struct Case {
        const char* payload;
        std::vector<std::string> actions;
    };
    const Case cases[] = {
        {R"(["kelvaratime://focus/start?minutes=5","kelvaratime://settings/privacy"])",
         {R"({"kind":"startFocus","minutes":5})", R"({"kind":"openPrivacy"})"}},
        {R"(["https://example.com/","kelvaratime:"])", {R"({"kind":"show"})"}},
        {R"(["kelvaratime://focus/start", 5])", {}},  // not an array of texts: ignored whole
        {R"("kelvaratime://focus/start")", {}},
        {R"({"url":"kelvaratime://focus/start"})", {}},
        {"[]", {}},
        {"not json", {}},
        {R"(["kelvaratime://focus/start"] trailing)", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        InProcessApp program;
        ASSERT_TRUE(program.build({"kelvara-time"}));
        program.start();
        // Through the extension's event, as a link reaches the running copy.
        program.on_main([&] { (void)program.app().emit("deep-link://new-url", c.payload); });
        EXPECT_EQ(program.events("deep-link://action"), c.actions);
        EXPECT_EQ(program.headless().main_window()->calls(), repeat(kShown, static_cast<int>(c.actions.size())));
        EXPECT_EQ(program.quit(), 0);
    }
}

TEST(LaunchActions, WithoutTheApplicationStateTheTrackingFlagsDoNothing) {
    // As at the first launch before set-up registers the state: the action
    // counts as given, and nothing else happens.
    InProcessApp program;
    ASSERT_TRUE(program.build({"kelvara-time"}));
    EXPECT_TRUE(run_launch_action(program.app(), LaunchAction::StartTracking));
    EXPECT_TRUE(run_launch_action(program.app(), LaunchAction::StopTracking));
    EXPECT_TRUE(run_launch_action(program.app(), LaunchAction::Show));  // no window yet: nothing
    EXPECT_FALSE(run_launch_action(program.app(), std::nullopt));
    EXPECT_FALSE(program.state());
}

}  // namespace
}  // namespace kelvara
