// The OS-facts extension as the page calls it through the shell's dispatch
// (with the real window permissions).
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include <nlohmann/json.hpp>

#include "platform/host_facts.h"
#include "shell/command_session.h"
#include "shell/os_facts/os_facts.h"
#include "testing/fake_host.h"

namespace kelvara {
namespace {

using json = nlohmann::json;

using testing::CommandSession;
using testing::FakeHost;
using testing::refused;
using testing::ShellEnv;

TEST(OsFacts, AnswersEachGrantedFactAndRefusesTheHostName) {
    // The expected answers derive from these values: VERSION_ID="12" gives "12" without its
    // quotes, and "de_DE.UTF-8" loses its encoding and swaps the underscore for a hyphen to give
    // "de-DE".
    const FakeHost host({{"LANG", "de_DE.UTF-8"}, {"HOSTNAME", "desk-7"}},
                        {{"/etc/os-release", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"}});
    ShellEnv env;
    CommandSession s(env, std::make_shared<OsFactsExtension>(host.sources()), testing::test_context());
    ASSERT_TRUE(s);
    // An existing but withheld fact and an unknown one are expected to be refused in the same
    // form, differing only in the command's name.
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
        // Both sides read the machine the test runs on, so no fixed version is expected, only
        // agreement between the command and os_version.
        EXPECT_EQ(s.call("plugin:os|version"), json({{"ok", os_version(system_host_sources())}}));
        const json arch = s.call("plugin:os|arch");
        // The architecture varies with the build, so only a string other than "unknown" is
        // required. If the reply is an error, at("ok") throws and the test fails.
        EXPECT_TRUE(arch.at("ok").is_string() && arch.at("ok") != "unknown") << arch;
    });
}

TEST(OsFacts, LocaleFollowsTheCLibrarysChoiceOfVariable) {
    FakeHost host;
    ShellEnv home;
    // One session serves the entire table while the host's environment changes underneath it, so
    // the locale has to be worked out again on each call.
    CommandSession s(home, std::make_shared<OsFactsExtension>(host.sources()), testing::test_context());
    ASSERT_TRUE(s);
    // The first variable that is set and not empty decides, even when it names no language:
    // LC_ALL=C with LANG=en_GB.UTF-8 gives null, not "en-GB". In "sr_RS.UTF-8@latin" the encoding
    // is dropped and the modifier becomes "Latn", placed between language and region. A nullptr
    // here is a JSON null under "ok", so having no locale is an answer and not an error.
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
            // Each row describes the complete environment: an LC_ALL left over from an earlier row
            // would override the LANG under test.
            host.set_env(env);
            EXPECT_EQ(s.call("plugin:os|locale"), json({{"ok", expected}})) << json(env);
        }
    });
}

}  // namespace
}  // namespace kelvara
