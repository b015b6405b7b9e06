// The process extension as the page calls it through the shell's dispatch
// (with the real window permissions), and the program file a restart executes.
#include "shell/process/process_extension.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "shell/command_session.h"
#include "shell/core/process_end.h"
#include "testing/temp_dir.h"

namespace kelvara {
namespace {

using json = nlohmann::json;
using testing::CommandSession;
using testing::refused;
using testing::ShellEnv;

TEST(ProcessCommands, RestartEndsTheLoopNormallyAndAsksForTheRestart) {
    int exit_events = 0;
    bool restart_seen_by_hook = false;
    ShellEnv env;
    CommandSession s(env, std::make_shared<ProcessExtension>(), testing::test_context(), {"kelvara-time", "--autostart"});
    ASSERT_TRUE(s);
    const int status = s.run(
        [&] {
            // Exit is not the page's to call: quitting has its own command.
            EXPECT_EQ(s.call("plugin:process|exit", {{"code", 3}}), refused("plugin:process|exit"));
            EXPECT_FALSE(s.app().restart_requested());
            EXPECT_EQ(s.call("plugin:process|restart"), json({{"ok", nullptr}}));
        },
        [&](App& app, const RunEvent& event) {
            if (event.kind != RunEvent::Kind::Exit) return;
            ++exit_events;
            restart_seen_by_hook = app.restart_requested();
        },
        /*script_ends_the_loop=*/true);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(s.app().restart_requested());
    // The exit hook ran once, as for any other end, so the open block is written.
    EXPECT_EQ(exit_events, 1);
    EXPECT_TRUE(restart_seen_by_hook);
    // The restart starts the program alone: no "--autostart", no link again.
    EXPECT_EQ(restart_arguments(s.app().args()), std::vector<std::string>{"kelvara-time"});
}

TEST(ProcessCommands, ARestartStartsTheFileNowAtTheProgramsPath) {
    testing::TempDir dir;
    const auto program = dir.path() / "kelvara-time";
    const auto plain = dir.path() / "notes.txt";
    std::ofstream(program) << "#!/bin/sh\n";
    std::ofstream(plain) << "text\n";
    chmod(program.c_str(), 0755);
    chmod(plain.c_str(), 0644);
    struct Case {
        std::optional<std::string> link;
        std::string expected;
    };
    const Case cases[] = {
        {program.string(), program.string()},
        // An update put a new file where the running one was.
        {program.string() + " (deleted)", program.string()},
        // Nothing there to start (removed, or not a program): the running file itself.
        {(dir.path() / "gone").string() + " (deleted)", "/proc/self/exe"},
        {plain.string(), "/proc/self/exe"},
        {"kelvara-time", "/proc/self/exe"},
        {std::nullopt, "/proc/self/exe"},
    };
    for (const auto& c : cases) EXPECT_EQ(restart_program_file(c.link), c.expected) << c.link.value_or("(none)");
}

}  // namespace
}  // namespace kelvara
