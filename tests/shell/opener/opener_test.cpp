/*
 * Checks opening links and folders at two levels. XdgOpener is run against a fake program that
 * records what it was given, which shows how a target is passed on and which targets are refused
 * before any launch. OpenerExtension is then called through the shell's dispatch with a
 * RecordingOpener behind it, so a table of URLs can be checked twice: by the reply the page gets
 * and by what reached the opener.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/command_session.h"
#include "shell/opener/opener.h"
#include "testing/fake_xdg_open.h"
#include "testing/temp_dir.h"

namespace kelvara {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::CommandSession, testing::RecordingOpener, testing::ShellEnv;

TEST(Opener, PassesTheTargetAsOneArgumentWithoutAShell) {
    testing::TempDir dir;
    const fs::path script = testing::fake_xdg_open(dir.path());
    XdgOpener opener(script.string());

    // A space, a command substitution, a semicolon and quotes: if a shell ever parsed this string,
    // touch would create the file "pwned" in the test's own folder, which is checked below.
    const std::string url = "https://example.com/a b?q=$(touch " + (dir.path() / "pwned").string() + ");echo 'x'";
    ASSERT_TRUE(opener.open_url(url));
    EXPECT_EQ(testing::fake_xdg_open_run(script), url + "\n");
    EXPECT_FALSE(fs::exists(dir.path() / "pwned"));

    // The record is compared in full, so it must hold only this second run and nothing of the URL
    // opened before.
    ASSERT_TRUE(opener.reveal_folder(dir.path()));
    EXPECT_EQ(testing::fake_xdg_open_run(script), dir.path().string() + "\n");
}

TEST(Opener, RefusesWhatItCannotOpen) {
    testing::TempDir dir;
    XdgOpener opener(testing::fake_xdg_open(dir.path()).string());
    // None of these begins with a URL scheme. "--help" would otherwise reach the program as an
    // option, and the leading space alone spoils an otherwise good address.
    for (const char* url : {"--help", "", " https://example.com", "example.com/page", "/etc/passwd"})
        EXPECT_FALSE(opener.open_url(url)) << url;

    // The folder "logs" is never created, so the error must end with the system's text for a
    // missing file.
    auto missing = opener.reveal_folder(dir.path() / "logs");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "cannot show " + (dir.path() / "logs").string() + ": No such file or directory");
    EXPECT_FALSE(opener.reveal_folder("relative/logs"));
    // The temporary stream creates an empty file and closes it within this statement, so the next
    // line meets an existing path that is not a folder.
    std::ofstream(dir.path() / "file");
    EXPECT_FALSE(opener.reveal_folder(dir.path() / "file"));

    auto absent = XdgOpener("kelvara-no-such-opener").open_url("https://example.com");
    ASSERT_FALSE(absent);
    // With position 0, rfind can match only at the start, so this is a prefix test that leaves the
    // reason after the colon open.
    EXPECT_EQ(absent.error().rfind("cannot start kelvara-no-such-opener: ", 0), 0u) << absent.error();
}

TEST(ExtensionCommands, OpenerOpensOnlyTheGrantedDestinations) {
    ShellEnv env;
    auto opener = std::make_shared<RecordingOpener>();
    CommandSession s(env, std::make_shared<OpenerExtension>(opener), testing::context_with(testing::kTestServer));
    ASSERT_TRUE(s);
    const std::vector<std::pair<std::string, bool>> table = {
        {"https://dash.kelvara.test", true},           // the dashboard exactly as the page passes it
        {"https://dash.kelvara.test/", true},
        {"https://dash.kelvara.test/reports?week=12", true},
        {"HTTPS://DASH.KELVARA.TEST/x", true},         // scheme and host without regard to case
        {"http://localhost:3001", true},               // the dashboard's development server
        {"http://localhost:3001/settings", true},
        {"x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture", true},
        {"http://dash.kelvara.test/", false},          // another scheme is another origin
        {"https://dash.kelvara.test.evil.example/", false},
        {"https://dash.kelvara.test@evil.example/", false},
        {"https://dash.kelvara.test:8443/", false},
        {"https://api.kelvara.test/api/v1/x", false},  // the sync server is for web requests only
        {"http://localhost:3000/", false},
        {"http://localhost:30011/", false},
        {"https://example.com/", false},
        {"mailto:someone@example.com", false},
        {"tel:+15551234", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"https://dash.kelvara.test/a b", false},      // white space matches nothing
        {"", false},
    };
    s.run([&] {
        for (const auto& [url, granted] : table) {
            const json reply = s.call("plugin:opener|open_url", {{"url", url}});
            EXPECT_EQ(reply.contains("ok"), granted) << url << " -> " << reply;
        }
        // The URL is a granted one, so it is the "with" argument alone that causes the refusal.
        EXPECT_EQ(s.call("plugin:opener|open_url", {{"url", testing::kTestDashboard}, {"with", "firefox"}}),
                  json({{"error", "Opening with a named program is not supported"}}));
        EXPECT_TRUE(s.call("plugin:opener|open_url", json::object()).contains("error"));
    });
    std::vector<std::string> expected;
    for (const auto& [url, granted] : table)
        if (granted) expected.push_back(url);
    EXPECT_EQ(opener->taken(), expected);
}

}  // namespace
}  // namespace kelvara
