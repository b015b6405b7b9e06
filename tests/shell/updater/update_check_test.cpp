// Which versions count as newer, and the update check as the page calls it
// through the shell's dispatch, against a feed on a loopback server.
#include "shell/updater/updater.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "shell/command_session.h"
#include "testing/loopback_http.h"

namespace kelvara {
namespace {

using json = nlohmann::json;
using testing::CommandSession, testing::ShellEnv;

// The three-way answer matters here: true means newer, false means a well-formed version that is
// not newer, and nullopt means the text is not a version at all. "0.5.0-beta.1" gives false
// because a pre-release ranks below its own release, while "0.6.0-rc.1" still ranks above 0.5.0.
TEST(Updater, NewerVersions) {
    const SemVer current{0, 5, 0};
    const std::pair<const char*, std::optional<bool>> cases[] = {
        {"0.5.1", true},  {"v0.6.0", true}, {"1.0.0", true},      {"0.5.0", false}, {"0.4.9", false},
        {"0.5.0-beta.1", false}, {"0.6.0-rc.1", true}, {"0.5.10", true}, {"0.5", std::nullopt},
        {"0.5.0.1", std::nullopt}, {"x.y.z", std::nullopt}, {"", std::nullopt}, {"0.5.0-", std::nullopt},
    };
    // Comparing the optionals themselves keeps false and nullopt apart, so a malformed version
    // treated as merely old would fail.
    for (const auto& [offered, newer] : cases) EXPECT_EQ(is_newer_version(offered, current), newer) << offered;
}

TEST(Updater, ChecksTheFeedAndInstallsNothing) {
    json feed;
    // The route handler runs on the server's side while the test swaps the feed, so both take this
    // lock.
    std::mutex feed_mutex;
    testing::LoopbackServer server;
    server.routes().Get("/api/updates/latest.json", [&](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(feed_mutex);
        // One JSON value stands for three server states: null answers 404, a string is sent raw so
        // that it can be invalid JSON, and anything else is serialized.
        if (feed.is_null()) {
            res.status = 404;
            return;
        }
        res.set_content(feed.is_string() ? feed.get<std::string>() : feed.dump(), "application/json");
    });
    server.start();
    const std::string origin = server.origin();

    // Each call builds a new environment, context and session, so the two option sets share only
    // the server and its feed. The checks run inside the session's run.
    auto run_checks = [&](UpdaterOptions options, const std::function<void(CommandSession&)>& checks) {
        ShellEnv env;
        AppContext context = testing::test_context();
        context.config.update_feed.endpoints = {origin + "/api/updates/latest.json"};
        CommandSession s(env, std::make_shared<UpdaterExtension>(options), std::move(context));
        ASSERT_TRUE(s);
        s.run([&] { checks(s); });
    };
    auto set_feed = [&](json value) {
        std::lock_guard lock(feed_mutex);
        feed = std::move(value);
    };
    // The signature is not a readable one, yet the checks below succeed, which shows that checking
    // alone does not judge it.
    const json linux_build = {{"linux-x86_64", {{"url", origin + "/kelvara-time.AppImage"}, {"signature", "c2ln"}}}};

    UpdaterOptions loopback;
    // The loopback server speaks plain http, which the default options refuse.
    loopback.schemes = {"https", "http"};
    run_checks(loopback, [&](CommandSession& s) {
        // The answer renames fields: notes becomes body, pub_date becomes date, and the leading v
        // of the version is dropped.
        set_feed({{"version", "v0.6.0"}, {"notes", "Faster sync"}, {"pub_date", "2026-03-08T10:00:00Z"}, {"platforms", linux_build}});
        const json found = s.call("plugin:updater|check");
        ASSERT_TRUE(found.contains("ok")) << found;
        EXPECT_EQ(found["ok"]["version"], "0.6.0");
        EXPECT_EQ(found["ok"]["currentVersion"], "0.5.0");
        EXPECT_EQ(found["ok"]["date"], "2026-03-08T10:00:00Z");
        EXPECT_EQ(found["ok"]["body"], "Faster sync");
        EXPECT_TRUE(found["ok"]["rid"].is_number_unsigned());
        // Nothing newer, or nothing for this platform: no update.
        set_feed({{"version", "0.5.0"}, {"platforms", linux_build}});
        EXPECT_EQ(s.call("plugin:updater|check"), json({{"ok", nullptr}}));
        // 0.7.0 is newer than 0.5.0, so only the absent linux-x86_64 entry can explain the null
        // answer.
        const json windows_build = {{"windows-x86_64", {{"url", "u"}, {"signature", "s"}}}};
        set_feed({{"version", "0.7.0"}, {"platforms", windows_build}});
        EXPECT_EQ(s.call("plugin:updater|check"), json({{"ok", nullptr}}));
        // A feed that is not one, or not there: the check fails with the reason.
        set_feed("<html>maintenance</html>");
        EXPECT_EQ(s.call("plugin:updater|check"), json({{"error", "the update feed is not an update document"}}));
        set_feed(nullptr);
        EXPECT_EQ(s.call("plugin:updater|check"), json({{"error", "the update feed answered with status 404"}}));
        // An offer whose signature cannot be read is refused before anything is downloaded.
        EXPECT_EQ(s.call("plugin:updater|download_and_install", {{"rid", 1}}),
                  json({{"error", "the update's signature cannot be read"}}));
    });
    // As configured: https only, so a plain-http feed is refused without a request.
    run_checks(UpdaterOptions{}, [&](CommandSession& s) {
        // This offer would count as an update over an accepted scheme, so the error can come only
        // from the scheme.
        set_feed({{"version", "0.6.0"}, {"platforms", linux_build}});
        EXPECT_EQ(s.call("plugin:updater|check"), json({{"error", "the update feed must be reached over https"}}));
    });
}

}  // namespace
}  // namespace kelvara
