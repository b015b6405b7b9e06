// The real program restarting itself at the page's request: the running copy
// ends the normal way (its open block written once, its lock and bridge
// released) and starts again in the same process, without the launch's
// arguments, with a fresh bridge that answers.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "program_process.h"
#include "testing/text_count.h"

namespace kelvara {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ProgramBridge;
using testing::wait_until;
namespace fs = std::filesystem;

// The files of the program's own folders that a descriptor of `pid` holds,
// with how many descriptors hold each.
std::map<std::string, int> open_files_under(pid_t pid, const fs::path& folder) {
    std::map<std::string, int> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        const fs::path target = fs::read_symlink(entry.path(), ec);
        if (!ec && target.string().starts_with(folder.string())) ++files[target.string()];
    }
    return files;
}

TEST(Restart, ThePageRestartsTheProgramWhichWritesItsOpenBlockOnceAndComesBack) {
    KELVARA_NEEDS_PROGRAMS("Xvfb", "openbox", "xdotool");
    testing::PrivateDisplay display;
    ASSERT_TRUE(display.start(true)) << "could not start Xvfb with openbox";
    testing::X11Windows windows(display.name());
    ASSERT_TRUE(windows.ok());

    // No credential store: titles stay unencrypted, which this test does not read.
    testing::ProgramEnv env;
    env.set("DISPLAY", display.name());

    // Started at login: the window stays hidden.
    testing::Program program(env, "restart");
    ASSERT_TRUE(program.start({"--autostart"}));
    ASSERT_TRUE(wait_until(
        [&] {
            return env.log().find("tracking started on launch (autostart=true)") != std::string::npos ||
                   !program.running();
        },
        60s));
    ASSERT_TRUE(program.running()) << program.err();
    const std::optional<ProgramBridge> first_bridge = ProgramBridge::of(env);
    ASSERT_TRUE(first_bridge);

    // A window in front until the tracker has a block open for it.
    const auto alpha = windows.create({"Alpha title", std::nullopt, std::string("alpha\0AlphaApp\0", 15)});
    ASSERT_TRUE(windows.activate(alpha));
    ASSERT_TRUE(wait_until(
        [&] { return first_bridge->call("get_current_window").body.find("AlphaApp") != std::string::npos; }, 60s));
    // A block shorter than a whole second is not stored: let this one grow.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(first_bridge->call("list_activity", R"({"limit":10})").body, "[]");

    const testing::HttpReply restarted = first_bridge->call("plugin:process|restart");
    EXPECT_EQ(restarted.status, 200);
    EXPECT_EQ(restarted.body, "null");

    // The same process, started anew without "--autostart".
    ASSERT_TRUE(wait_until(
        [&] {
            return env.log().find("tracking started on launch (autostart=false)") != std::string::npos ||
                   !program.running();
        },
        60s))
        << env.log();
    ASSERT_TRUE(program.running()) << program.err();
    EXPECT_EQ(testing::count_of(env.log(), "tracking started on launch"), 2u) << env.log();

    // A fresh bridge answers; the block that was open is stored once.
    std::optional<ProgramBridge> second_bridge;
    ASSERT_TRUE(wait_until(
        [&] {
            second_bridge = ProgramBridge::of(env);
            return second_bridge && *second_bridge != *first_bridge;
        },
        60s));
    const testing::HttpReply listed = second_bridge->call("list_activity", R"({"limit":10})");
    ASSERT_EQ(listed.status, 200) << listed.body;
    const json blocks = listed.json();
    ASSERT_TRUE(blocks.is_array()) << listed.body;
    ASSERT_EQ(blocks.size(), 1u) << listed.body;
    EXPECT_EQ(blocks[0].at("appName"), "AlphaApp");

    // Nothing of the old copy stayed open in the new one: each of the
    // program's files (lock, store, log) is held once.
    const auto files = open_files_under(program.pid(), env.home());
    const auto in_runtime = open_files_under(program.pid(), env.runtime());
    EXPECT_EQ(in_runtime.size(), 1u);  // the single-instance lock
    for (const auto& [file, count] : files) EXPECT_EQ(count, 1) << file;
    for (const auto& [file, count] : in_runtime) EXPECT_EQ(count, 1) << file;

    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_exit(), 0) << program.err();
}

}  // namespace
}  // namespace kelvara
