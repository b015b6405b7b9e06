// The real program on the headless shell, driven from outside over its
// loopback command bridge as the page's browser tests will drive it: the
// tracking switch, the recorded activity of a real X display, the privacy
// status and the page's secrets in a real keyring, with the replies and error
// texts the page receives.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "program_process.h"

namespace kelvara {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::HttpReply;
using testing::Program;
using testing::wait_until;

TEST(Bridge, CommandsOfTheRunningProgramOverItsLoopbackBridge) {
    KELVARA_NEEDS_PROGRAMS(testing::kDesktopTools);
    testing::ProgramOnADesktop desktop;
    const auto started = desktop.start();
    ASSERT_TRUE(started) << started.error();
    const testing::ProgramEnv& env = desktop.env;
    testing::X11Windows& windows = desktop.windows();

    Program program(env, "bridge");
    ASSERT_TRUE(program.start({}));
    ASSERT_TRUE(wait_until([&] {
        return env.log().find("tracking started on launch") != std::string::npos || !program.running();
    }));
    const auto found = testing::ProgramBridge::of(env);
    ASSERT_TRUE(found) << testing::read_whole_file(env.app_runtime() / "bridge.json");
    const testing::ProgramBridge& bridge = *found;

    EXPECT_EQ(bridge.call("get_tracking_status").body, "true");

    // One window in front for a few of the tracker's 2-second samples.
    const auto alpha = windows.create({"Alpha private title", std::nullopt, std::string("alpha\0AlphaApp\0", 15)});
    ASSERT_TRUE(windows.activate(alpha));
    std::this_thread::sleep_for(5s);

    // Stopping stores the open block; the page receives no window titles.
    HttpReply stopped = bridge.call("stop_tracking");
    EXPECT_EQ(stopped.status, 200);
    EXPECT_EQ(stopped.body, "null");
    EXPECT_EQ(bridge.call("get_tracking_status").body, "false");
    HttpReply listed = bridge.call("list_activity", R"({"limit":10})");
    ASSERT_EQ(listed.status, 200) << listed.body;
    const json blocks = json::parse(listed.body, nullptr, false);
    ASSERT_TRUE(blocks.is_array()) << listed.body;
    ASSERT_EQ(blocks.size(), 1u) << listed.body;
    EXPECT_EQ(blocks[0].at("appName"), "AlphaApp");
    EXPECT_EQ(blocks[0].at("windowTitle"), "");
    EXPECT_EQ(bridge.call("start_tracking").body, "null");
    EXPECT_EQ(bridge.call("get_tracking_status").body, "true");

    const json privacy = json::parse(bridge.call("get_privacy_status").body, nullptr, false);
    EXPECT_EQ(privacy, json::parse(R"({"count":0,"refreshedAt":null})"));

    // The page's secrets: only "device_id" and "sync_token" are within its reach.
    EXPECT_EQ(bridge.call("secret_set", R"({"key":"sync_token","value":"tok-7f3a9c"})").body, "null");
    EXPECT_EQ(bridge.call("secret_get", R"({"key":"sync_token"})").body, R"("tok-7f3a9c")");
    EXPECT_EQ(bridge.call("secret_get", R"({"key":"db_key"})").body, "null");

    struct Refusal {
        std::string command, args, error;
    };
    const Refusal refusals[] = {
        {"secret_set", R"({"key":"db_key","value":"00"})", R"("\"db_key\" is not a stored secret")"},
        {"secret_set", R"({"key":"sync_token"})", R"("command secret_set missing required key value")"},
        {"no_such_command", "{}", R"("Command no_such_command not found")"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.command + " " + r.args);
        const HttpReply reply = bridge.call(r.command, r.args);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.body, r.error);
    }
    const HttpReply bad_limit = bridge.call("list_activity", R"({"limit":"ten"})");
    EXPECT_EQ(bad_limit.status, 400);
    EXPECT_TRUE(bad_limit.body.starts_with(R"("invalid args `limit` for command `list_activity`: )")) << bad_limit.body;
    EXPECT_EQ(bridge.call("get_tracking_status", "{}", std::string(64, '0')).status, 401);

    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_exit(), 0) << program.err();
    EXPECT_EQ(env.stored_secret("sync_token"), "tok-7f3a9c");
    // Neither the token nor the window reached the log.
    const std::string log = env.log();
    for (const char* secret : {"tok-7f3a9c", "Alpha", "private title"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in\n" << log;
}

}  // namespace
}  // namespace kelvara
