// The page's extension commands as the page calls them through the shell's
// dispatch: the window permissions' grant check, the opener's and the web
// requests' destination tables, start at login, page log records and
// notifications.
#include <httplib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "shell/autostart/autostart.h"
#include "shell/command_session.h"
#include "shell/logging/logging.h"
#include "shell/notifications/notifications.h"
#include "shell/opener/opener.h"
#include "shell/updater/updater.h"
#include "shell/web_requests/web_requests.h"
#include "testing/loopback_http.h"

namespace kelvara {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::CommandSession, testing::RecordingOpener, testing::ShellEnv;

constexpr const char* kServer = "https://api.kelvara.test";
constexpr const char* kDashboard = "https://dash.kelvara.test";

AppContext context_with(std::string server, std::string dashboard = kDashboard) {
    AppContext context = testing::test_context();
    context.window_permissions = main_window_permissions(server, dashboard);
    return context;
}

TEST(ExtensionCommands, OnlyGrantedShellCommandsRun) {
    ShellEnv env;
    auto opener = std::make_shared<RecordingOpener>();
    CommandSession s(env, std::make_shared<OpenerExtension>(opener), context_with(kServer));
    ASSERT_TRUE(s);
    s.run([&] {
        // Not granted: the opener's other operations, the shortcut, window changes, exit.
        for (const char* command : {"plugin:opener|open_path", "plugin:opener|reveal_item_in_dir",
                                    "plugin:global-shortcut|register", "plugin:window|hide", "plugin:window|set_size",
                                    "plugin:process|exit", "plugin:notification|show"}) {
            EXPECT_EQ(s.call(command, {{"path", "/etc"}, {"url", kDashboard}}), testing::refused(command)) << command;
        }
        EXPECT_TRUE(opener->taken().empty());
    });
}

TEST(ExtensionCommands, OpenerOpensOnlyTheGrantedDestinations) {
    ShellEnv env;
    auto opener = std::make_shared<RecordingOpener>();
    CommandSession s(env, std::make_shared<OpenerExtension>(opener), context_with(kServer));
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
        EXPECT_EQ(s.call("plugin:opener|open_url", {{"url", kDashboard}, {"with", "firefox"}}),
                  json({{"error", "Opening with a named program is not supported"}}));
        EXPECT_TRUE(s.call("plugin:opener|open_url", json::object()).contains("error"));
    });
    std::vector<std::string> expected;
    for (const auto& [url, granted] : table)
        if (granted) expected.push_back(url);
    EXPECT_EQ(opener->taken(), expected);
}

// --- web requests -----------------------------------------------------------------

// The destinations the web requests reach, on a loopback server.
class LocalServer {
public:
    LocalServer() {
        auto& routes = http_.routes();
        routes.Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(json({{"method", req.method},
                                  {"auth", req.get_header_value("Authorization")},
                                  {"custom", req.get_header_value("X-Kelvara")}})
                                .dump(),
                            "application/json");
            res.set_header("X-Reply", "yes");
        });
        routes.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
            res.status = 201;
            res.set_content(json({{"method", req.method}, {"body", req.body}, {"type", req.get_header_value("Content-Type")}}).dump(),
                            "application/json");
        });
        routes.Get("/redirect-in", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo"); });
        routes.Post("/see-other", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo", 303); });
        routes.Get("/redirect-out", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("https://evil.example/steal");
        });
        routes.Get("/refused", [](const httplib::Request&, httplib::Response& res) {
            res.status = 401;
            res.set_content(R"({"code":"TOKEN_EXPIRED"})", "application/json");
        });
        routes.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
            std::unique_lock lock(mutex_);
            release_.wait_for(lock, std::chrono::seconds(10), [this] { return released_; });
            res.set_content("late", "text/plain");
        });
        http_.start();
    }
    ~LocalServer() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        release_.notify_all();
        http_.stop();
    }
    std::string origin() const { return http_.origin(); }

private:
    testing::LoopbackServer http_;
    std::mutex mutex_;
    std::condition_variable release_;
    bool released_ = false;
};

// [[name, value], …] as the page sends headers.
json pairs(std::vector<std::pair<std::string, std::string>> list) {
    json out = json::array();
    for (auto& [name, value] : list) out.push_back(json::array({name, value}));
    return out;
}

std::string body_text(const json& bytes) {
    std::string out;
    for (const auto& b : bytes) out += static_cast<char>(b.get<int>());
    return out;
}

TEST(ExtensionCommands, WebRequestsReachOnlyTheGrantedDestinations) {
    LocalServer server;
    ShellEnv env;
    CommandSession s(env, std::make_shared<WebRequestExtension>(), context_with(server.origin()));
    ASSERT_TRUE(s);
    const std::string base = server.origin();
    s.run([&] {
        auto fetch = [&](json config) { return s.call("plugin:http|fetch", {{"clientConfig", std::move(config)}}); };

        // Refused before anything is sent.
        const std::vector<std::string> refused = {
            base,                                    // the origin alone: the scope wants a path
            "http://127.0.0.1:1/api/v1/x",           // another port
            "http://localhost:3001/api",             // the dashboard's development server
            std::string(kDashboard) + "/api/v1/x",   // the dashboard
            "https://evil.example/api/v1/x",
            "ftp://127.0.0.1/x",
            "file:///etc/passwd",
            base + "/a b",
        };
        for (const auto& url : refused) {
            const json reply = fetch({{"url", url}});
            EXPECT_TRUE(reply.contains("error")) << url << " -> " << reply;
        }

        // Granted: a GET with the page's headers, its response, its body.
        json rid = fetch({{"method", "GET"},
                          {"url", base + "/echo"},
                          {"headers", pairs({{"Authorization", "Bearer t0k"}, {"X-Kelvara", "1"}})}});
        ASSERT_TRUE(rid.contains("ok")) << rid;
        json response = s.call("plugin:http|fetch_send", {{"rid", rid["ok"]}});
        ASSERT_TRUE(response.contains("ok")) << response;
        EXPECT_EQ(response["ok"]["status"], 200);
        EXPECT_EQ(response["ok"]["statusText"], "OK");
        EXPECT_EQ(response["ok"]["url"], base + "/echo");
        bool header_seen = false;
        for (const auto& h : response["ok"]["headers"]) header_seen = header_seen || (h[0] == "X-Reply" && h[1] == "yes");
        EXPECT_TRUE(header_seen) << response;
        json body = s.call("plugin:http|fetch_read_body", {{"rid", rid["ok"]}});
        ASSERT_TRUE(body.contains("ok"));
        EXPECT_EQ(json::parse(body_text(body["ok"])), json({{"method", "GET"}, {"auth", "Bearer t0k"}, {"custom", "1"}}));
        // Read once: the request is then forgotten.
        EXPECT_TRUE(s.call("plugin:http|fetch_read_body", {{"rid", rid["ok"]}}).contains("error"));

        // A POST with a body given as bytes; a refused reply is still a reply.
        const std::string sent = "{\"a\":1}";
        json bytes = json::array();
        for (char c : sent) bytes.push_back(static_cast<unsigned char>(c));
        rid = fetch({{"method", "post"},
                     {"url", base + "/echo"},
                     {"headers", pairs({{"Content-Type", "application/json"}})},
                     {"data", bytes}});
        response = s.call("plugin:http|fetch_send", {{"rid", rid["ok"]}});
        EXPECT_EQ(response["ok"]["status"], 201);
        body = s.call("plugin:http|fetch_read_body", {{"rid", rid["ok"]}});
        EXPECT_EQ(json::parse(body_text(body["ok"])), json({{"method", "POST"}, {"body", sent}, {"type", "application/json"}}));
        rid = fetch({{"url", base + "/refused"}});
        EXPECT_EQ(s.call("plugin:http|fetch_send", {{"rid", rid["ok"]}})["ok"]["status"], 401);

        // Redirects: followed within the granted destinations, a 303 turns a
        // POST into a GET, and one to any other destination fails the request.
        rid = fetch({{"url", base + "/redirect-in"}});
        response = s.call("plugin:http|fetch_send", {{"rid", rid["ok"]}});
        EXPECT_EQ(response["ok"]["status"], 200);
        EXPECT_EQ(response["ok"]["url"], base + "/echo");
        rid = fetch({{"method", "POST"}, {"url", base + "/see-other"}, {"data", "x"}});
        EXPECT_EQ(s.call("plugin:http|fetch_send", {{"rid", rid["ok"]}})["ok"]["status"], 200);
        body = s.call("plugin:http|fetch_read_body", {{"rid", rid["ok"]}});
        EXPECT_EQ(json::parse(body_text(body["ok"]))["method"], "GET");
        rid = fetch({{"url", base + "/redirect-out"}});
        EXPECT_EQ(s.call("plugin:http|fetch_send", {{"rid", rid["ok"]}}),
                  json({{"error", "The server redirected to a destination this window may not reach"}}));
        rid = fetch({{"url", base + "/redirect-in"}, {"maxRedirections", 0}});
        EXPECT_EQ(s.call("plugin:http|fetch_send", {{"rid", rid["ok"]}}), json({{"error", "Too many redirects"}}));

        // Headers HTTP cannot carry are refused, not sent.
        EXPECT_TRUE(fetch({{"url", base + "/echo"}, {"headers", pairs({{"X-A", "1\r\nX-Injected: 2"}})}}).contains("error"));
        EXPECT_TRUE(fetch({{"url", base + "/echo"}, {"headers", pairs({{"Bad Name", "1"}})}}).contains("error"));
        EXPECT_TRUE(fetch({{"url", base + "/echo"}, {"method", "GE T"}}).contains("error"));

        // A cancelled transfer ends at once; its send rejects.
        rid = fetch({{"url", base + "/slow"}});
        const auto start = std::chrono::steady_clock::now();
        auto pending = std::async(std::launch::async, [&] { return s.call("plugin:http|fetch_send", {{"rid", rid["ok"]}}); });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(s.call("plugin:http|fetch_cancel", {{"rid", rid["ok"]}}), json({{"ok", nullptr}}));
        EXPECT_EQ(pending.get(), json({{"error", "Request cancelled"}}));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
        EXPECT_TRUE(s.call("plugin:http|fetch_send", {{"rid", 999}}).contains("error"));
    });
}

// --- start at login, page log, notifications ---------------------------------------

TEST(ExtensionCommands, StartAtLoginWritesAndRemovesTheAutostartEntry) {
    ShellEnv env;
    env.set("XDG_CONFIG_HOME", (env.home() / "config").string());
    AutostartOptions options;
    options.env = env.lookup();
    options.program = "/opt/Kelvara Time/kelvara-time";
    CommandSession s(env, std::make_shared<AutostartExtension>(std::vector<std::string>{"--autostart"}, options),
              testing::test_context());
    ASSERT_TRUE(s);
    const fs::path entry = env.home() / "config/autostart/kelvara-time.desktop";
    s.run([&] {
        EXPECT_EQ(s.call("plugin:autostart|is_enabled"), json({{"ok", false}}));
        EXPECT_EQ(s.call("plugin:autostart|enable"), json({{"ok", nullptr}}));
        EXPECT_EQ(s.call("plugin:autostart|is_enabled"), json({{"ok", true}}));
        const std::string text = testing::read_file(entry);
        EXPECT_NE(text.find("Exec=\"/opt/Kelvara Time/kelvara-time\" --autostart\n"), std::string::npos) << text;
        EXPECT_NE(text.find("Name=Kelvara Time\n"), std::string::npos) << text;
        EXPECT_EQ(s.call("plugin:autostart|disable"), json({{"ok", nullptr}}));
        EXPECT_FALSE(fs::exists(entry));
        EXPECT_EQ(s.call("plugin:autostart|is_enabled"), json({{"ok", false}}));
        EXPECT_EQ(s.call("plugin:autostart|disable"), json({{"ok", nullptr}}));  // none is no error
        // Switched off by the desktop's settings: counts as off.
        std::ofstream(entry) << "[Desktop Entry]\nType=Application\nHidden=true\n";
        EXPECT_EQ(s.call("plugin:autostart|is_enabled"), json({{"ok", false}}));
    });
}

TEST(ExtensionCommands, PageLogRecordsAreWrittenOneLineEach) {
    ShellEnv env;
    CommandSession s(env, std::make_shared<LoggingExtension>(), testing::test_context());
    ASSERT_TRUE(s);
    s.run([&] {
        EXPECT_EQ(s.call("plugin:log|log", {{"level", 3}, {"message", "sync page uploaded blocks=3"}}), json({{"ok", nullptr}}));
        EXPECT_EQ(s.call("plugin:log|log", {{"level", 4}, {"message", "two\nlines\r"}}), json({{"ok", nullptr}}));
        EXPECT_EQ(s.call("plugin:log|log", {{"level", 2}, {"message", "debug is below the threshold"}}), json({{"ok", nullptr}}));
        for (const json& bad : {json{{"level", 0}, {"message", "x"}}, json{{"level", 6}, {"message", "x"}},
                                json{{"level", "info"}, {"message", "x"}}, json{{"level", 3}}}) {
            EXPECT_TRUE(s.call("plugin:log|log", bad).contains("error")) << bad;
        }
    });
    const std::string log = testing::read_file(env.home() / ".local/state/com.timekelvara.desktop/logs/kelvara-time.log");
    EXPECT_NE(log.find("[webview][INFO] sync page uploaded blocks=3\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[webview][WARN] two\\nlines\\r\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("debug is below"), std::string::npos) << log;
}

class FakeNotifier : public Notifier {
public:
    bool available() override { return up; }
    Result<void> show(const std::string& title, const std::string& body) override {
        if (!up) return unexpected("no service");
        shown.emplace_back(title, body);
        return {};
    }
    std::atomic<bool> up{true};
    std::vector<std::pair<std::string, std::string>> shown;
};

TEST(ExtensionCommands, NotificationsFollowTheDesktopService) {
    ShellEnv env;
    auto notifier = std::make_shared<FakeNotifier>();
    CommandSession s(env, std::make_shared<NotificationExtension>(notifier), testing::test_context());
    ASSERT_TRUE(s);
    s.run([&] {
        EXPECT_EQ(s.call("plugin:notification|is_permission_granted"), json({{"ok", true}}));
        EXPECT_EQ(s.call("plugin:notification|request_permission"), json({{"ok", "granted"}}));
        EXPECT_EQ(s.call("plugin:notification|notify", {{"options", {{"title", "Focus complete"}, {"body", "25 min"}}}}),
                  json({{"ok", nullptr}}));
        EXPECT_EQ(s.call("plugin:notification|notify", {{"options", {{"title", "No body"}}}}), json({{"ok", nullptr}}));
        EXPECT_TRUE(s.call("plugin:notification|notify", {{"options", {{"body", "no title"}}}}).contains("error"));
        EXPECT_TRUE(s.call("plugin:notification|notify", {{"title", "flat"}}).contains("error"));
        notifier->up = false;
        EXPECT_EQ(s.call("plugin:notification|is_permission_granted"), json({{"ok", false}}));
        EXPECT_EQ(s.call("plugin:notification|request_permission"), json({{"ok", "denied"}}));
        EXPECT_TRUE(s.call("plugin:notification|notify", {{"options", {{"title", "t"}}}}).contains("error"));
    });
    EXPECT_EQ(notifier->shown, (std::vector<std::pair<std::string, std::string>>{{"Focus complete", "25 min"}, {"No body", ""}}));

    // Without a service of its own and none in the state registry: never granted.
    ShellEnv env2;
    CommandSession bare(env2, std::make_shared<NotificationExtension>(), testing::test_context());
    ASSERT_TRUE(bare);
    bare.run([&] {
        EXPECT_EQ(bare.call("plugin:notification|is_permission_granted"), json({{"ok", false}}));
        EXPECT_EQ(bare.call("plugin:notification|notify", {{"options", {{"title", "t"}}}}),
                  json({{"error", "Desktop notifications are not available"}}));
    });
}

// --- self-update ------------------------------------------------------------------

TEST(Updater, NewerVersions) {
    const SemVer current{0, 5, 0};
    const std::pair<const char*, std::optional<bool>> cases[] = {
        {"0.5.1", true},  {"v0.6.0", true}, {"1.0.0", true},      {"0.5.0", false}, {"0.4.9", false},
        {"0.5.0-beta.1", false}, {"0.6.0-rc.1", true}, {"0.5.10", true}, {"0.5", std::nullopt},
        {"0.5.0.1", std::nullopt}, {"x.y.z", std::nullopt}, {"", std::nullopt}, {"0.5.0-", std::nullopt},
    };
    for (const auto& [offered, newer] : cases) EXPECT_EQ(is_newer_version(offered, current), newer) << offered;
}

TEST(Updater, ChecksTheFeedAndInstallsNothing) {
    json feed;
    std::mutex feed_mutex;
    testing::LoopbackServer server;
    server.routes().Get("/api/updates/latest.json", [&](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(feed_mutex);
        if (feed.is_null()) {
            res.status = 404;
            return;
        }
        res.set_content(feed.is_string() ? feed.get<std::string>() : feed.dump(), "application/json");
    });
    server.start();
    const std::string origin = server.origin();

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
    const json linux_build = {{"linux-x86_64", {{"url", origin + "/kelvara-time.AppImage"}, {"signature", "c2ln"}}}};

    UpdaterOptions loopback;
    loopback.schemes = {"https", "http"};
    run_checks(loopback, [&](CommandSession& s) {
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
        set_feed({{"version", "0.6.0"}, {"platforms", linux_build}});
        EXPECT_EQ(s.call("plugin:updater|check"), json({{"error", "the update feed must be reached over https"}}));
    });
}

}  // namespace
}  // namespace kelvara
