// The OS-facts and process extensions as the page calls them through the
// shell's dispatch (with the real window permissions), and the program file a
// restart executes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <memory>

#include <nlohmann/json.hpp>

#include "platform/host_facts.h"
#include "shell/command_session.h"
#include "shell/core/process_end.h"
#include "shell/os_facts/os_facts.h"
#include "shell/process/process_extension.h"
#include "testing/fake_host.h"
#include "testing/temp_dir.h"

namespace kelvara {
namespace {

using json = nlohmann::json;

using testing::CommandSession;
using testing::FakeHost;
using testing::ShellEnv;

json refused(const std::string& command) { return {{"error", command + " is not allowed for the window main"}}; }

TEST(OsFacts, AnswersEachGrantedFactAndRefusesTheHostName) {
    const FakeHost host({{"LANG", "de_DE.UTF-8"}, {"HOSTNAME", "desk-7"}},
                        {{"/etc/os-release", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"}});
    ShellEnv env;
    CommandSession s(env, std::make_shared<OsFactsExtension>(host.sources()), testing::test_context());
    ASSERT_TRUE(s);
    const std::pair<std::string, json> table[] = {
        {"plugin:os|arch", {{"ok", std::string(build_arch())}}},
        {"plugin:os|exe_extension", {{"ok", ""}}},
        {"plugin:os|family", {{"ok", "unix"}}},
        {"plugin:os|locale", {{"ok", "de-DE"}}},
        {"plugin:os|os_type", {{"ok", "linux"}}},
        {"plugin:os|platform", {{"ok", "linux"}}},
        {"plugin:os|version", {{"ok", "12"}}},
        // It exists, but the page may not learn the computer's name this way.
        {"plugin:os|hostname", refused("plugin:os|hostname")},
        {"plugin:os|no_such_fact", refused("plugin:os|no_such_fact")},
    };
    s.run([&] {
        for (const auto& [command, expected] : table) EXPECT_EQ(s.call(command), expected) << command;
    });
}

TEST(OsFacts, OnThisComputerTheVersionIsTheHostFactsVersion) {
    ShellEnv env;
    CommandSession s(env, std::make_shared<OsFactsExtension>(), testing::test_context());
    ASSERT_TRUE(s);
    s.run([&] {
        EXPECT_EQ(s.call("plugin:os|version"), json({{"ok", os_version(system_host_sources())}}));
        const json arch = s.call("plugin:os|arch");
        EXPECT_TRUE(arch.at("ok").is_string() && arch.at("ok") != "unknown") << arch;
    });
}

TEST(OsFacts, LocaleFollowsTheCLibrarysChoiceOfVariable) {
    FakeHost host;
    ShellEnv home;
    CommandSession s(home, std::make_shared<OsFactsExtension>(host.sources()), testing::test_context());
    ASSERT_TRUE(s);
    const std::pair<std::map<std::string, std::string>, json> table[] = {
        {{{"LANG", "en_US.UTF-8"}}, "en-US"},
        {{{"LANG", "pt_BR"}}, "pt-BR"},
        {{{"LANG", "es_419.UTF-8"}}, "es-419"},
        {{{"LANG", "fr"}}, "fr"},
        {{{"LANG", "ast_ES.UTF-8"}}, "ast-ES"},
        // glibc's script modifiers become the tag's script; others are dropped.
        {{{"LANG", "sr_RS.UTF-8@latin"}}, "sr-Latn-RS"},
        {{{"LANG", "uz_UZ@cyrillic"}}, "uz-Cyrl-UZ"},
        {{{"LANG", "de_DE@euro"}}, "de-DE"},
        // LC_ALL over LC_MESSAGES over LANG; an empty variable counts as unset.
        {{{"LC_ALL", "fi_FI.UTF-8"}, {"LC_MESSAGES", "sv_SE.UTF-8"}, {"LANG", "en_GB.UTF-8"}}, "fi-FI"},
        {{{"LC_ALL", ""}, {"LC_MESSAGES", "sv_SE.UTF-8"}, {"LANG", "en_GB.UTF-8"}}, "sv-SE"},
        {{{"LC_ALL", "C"}, {"LANG", "en_GB.UTF-8"}}, nullptr},
        // No language at all.
        {{{"LANG", "C.UTF-8"}}, nullptr},
        {{{"LANG", "POSIX"}}, nullptr},
        {{}, nullptr},
        {{{"LANG", "en US"}}, nullptr},
        {{{"LANG", "english_with_too_many_parts"}}, nullptr},
        {{{"LANG", "\xC3\xA9t\xC3\xA9"}}, nullptr},
    };
    s.run([&] {
        for (const auto& [env, expected] : table) {
            host.set_env(env);
            EXPECT_EQ(s.call("plugin:os|locale"), json({{"ok", expected}})) << json(env);
        }
    });
}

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
