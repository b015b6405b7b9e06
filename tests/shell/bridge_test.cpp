#include "shell/headless/bridge_server.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "config/page_files.h"
#include "shell_test_env.h"

namespace kelvara {
namespace {

namespace fs = std::filesystem;
using testing::headless;
using testing::ShellEnv;

// A headless application with its bridge, running on a thread of its own
// (that thread is its main thread); the test talks to it over HTTP.
class BridgeFixture : public ::testing::Test {
protected:
    void start(HeadlessOptions options = {}, AppContext context = testing::test_context()) {
        auto built = testing::headless_builder(env_, options, true)
                         .invoke_handler([](App& app, CommandCall& call) {
                             if (call.command == "echo") {
                                 if (const auto* args = std::get_if<nlohmann::json>(&call.payload))
                                     return call.reply.resolve(*args);
                                 return call.reply.resolve(
                                     "raw:" + std::to_string(std::get<RawPayload>(call.payload).bytes.size()));
                             }
                             if (call.command == "stop_focus") return call.reply.reject("NO_RUNNING_FOCUS");
                             if (call.command == "emit") {
                                 (void)app.emit("tray://command", "\"focus\"");
                                 return call.reply.resolve(nullptr);
                             }
                             return false;
                         })
                         .build(std::move(context));
        ASSERT_TRUE(built) << built.error();
        app_ = std::move(built->app);
        bridge_ = headless(*app_).bridge();
        ASSERT_NE(bridge_, nullptr);
        thread_ = std::thread([this] { status_ = app_->run(nullptr); });
    }
    void TearDown() override { stop(); }
    void stop() {
        if (!thread_.joinable()) return;
        app_->request_exit(0);
        thread_.join();
    }

    httplib::Client client() {
        httplib::Client c(bridge_->url());
        c.set_read_timeout(20, 0);
        return c;
    }
    httplib::Headers auth() const { return {{"Authorization", "Bearer " + bridge_->token()}}; }

    ShellEnv env_;
    std::unique_ptr<App> app_;
    const BridgeServer* bridge_ = nullptr;
    std::thread thread_;
    int status_ = -1;
};

TEST_F(BridgeFixture, WritesAPrivateBridgeFileAndRemovesItAtTheEnd) {
    start();
    const fs::path file = env_.app_runtime() / "bridge.json";
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(file);
    const auto info = nlohmann::json::parse(in);
    EXPECT_EQ(info, (nlohmann::json{{"url", bridge_->url()}, {"token", bridge_->token()}}));
    EXPECT_TRUE(std::regex_match(bridge_->url(), std::regex(R"(http://127\.0\.0\.1:\d+)")));
    EXPECT_TRUE(std::regex_match(bridge_->token(), std::regex("[0-9a-f]{64}")));

    const std::string url = bridge_->url();
    stop();
    EXPECT_EQ(status_, 0);
    EXPECT_FALSE(fs::exists(file));
    httplib::Client after(url);
    after.set_connection_timeout(1, 0);
    EXPECT_FALSE(after.Post("/ipc/echo", auth(), "{}", "application/json"));
}

TEST_F(BridgeFixture, RefusesMissingOrWrongTokensAndForeignOrigins) {
    start();
    auto c = client();
    std::string wrong = bridge_->token();
    wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
    const struct {
        httplib::Headers headers;
        int status;
    } cases[] = {
        {{}, 401},
        {{{"Authorization", "Bearer " + wrong}}, 401},
        {{{"Authorization", "Bearer " + bridge_->token() + "0"}}, 401},
        {{{"Authorization", bridge_->token()}}, 401},
        {{{"Authorization", "Bearer " + bridge_->token()}}, 200},
        {{{"Authorization", "Bearer " + bridge_->token()}, {"Origin", "http://evil.example"}}, 403},
        {{{"Authorization", "Bearer " + bridge_->token()}, {"Origin", "null"}}, 403},
        {{{"Origin", "http://evil.example"}}, 403},
        {{{"Authorization", "Bearer " + bridge_->token()}, {"Origin", bridge_->url()}}, 200},
    };
    for (const auto& c2 : cases) {
        auto res = c.Post("/ipc/echo", c2.headers, "{}", "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c2.status) << ::testing::PrintToString(c2.headers.size());
    }
    // The token as a query parameter is taken only by the event stream.
    auto res = c.Post(("/ipc/echo?token=" + bridge_->token()).c_str(), "{}", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
}

TEST_F(BridgeFixture, CommandRepliesAndErrors) {
    start();
    auto c = client();
    const struct {
        const char* path;
        std::string body;
        const char* type;
        int status;
        std::string reply;
    } cases[] = {
        {"/ipc/echo", R"({"limit":3,"ids":["a","b"]})", "application/json", 200, R"({"ids":["a","b"],"limit":3})"},
        {"/ipc/echo", "", "application/json", 200, "{}"},
        {"/ipc/echo", std::string("\x00\x01\x02", 3), "application/octet-stream", 200, R"("raw:3")"},
        {"/ipc/stop_focus", "{}", "application/json", 400, R"("NO_RUNNING_FOCUS")"},
        {"/ipc/quit-app", "{}", "application/json", 400, R"("Command quit-app not found")"},
        {"/ipc/echo", "{not json", "application/json", 400, R"("the command's arguments are not JSON")"},
    };
    for (const auto& k : cases) {
        auto res = c.Post(k.path, auth(), k.body, k.type);
        ASSERT_TRUE(res) << k.path;
        EXPECT_EQ(res->status, k.status) << k.path << " " << k.body;
        EXPECT_EQ(res->body, k.reply) << k.path << " " << k.body;
    }
    EXPECT_EQ(c.Get("/ipc/echo", auth())->status, 404);
}

TEST_F(BridgeFixture, ServesThePageWithoutATokenUnderTheDesktopPolicy) {
    const AppContext context = build_app_context(embedded_page_files());
    if (context.page_files.files.empty()) GTEST_SKIP() << "built without the page";
    start({}, context);
    auto c = client();

    for (const char* path : {"/", "/index.html"}) {
        auto html = c.Get(path);
        ASSERT_TRUE(html) << path;
        EXPECT_EQ(html->status, 200) << path;
        EXPECT_EQ(html->get_header_value("Content-Type"), "text/html");
        EXPECT_EQ(html->get_header_value("Content-Security-Policy"), html_security_policy(context, "/index.html"));
        EXPECT_EQ(html->get_header_value("X-Content-Type-Options"), "nosniff");
        EXPECT_NE(html->body.find("<div id=\"root\">"), std::string::npos);
    }
    const PageFile* script = nullptr;
    for (const PageFile& file : context.page_files.files)
        if (file.mime_type == "text/javascript") script = &file;
    ASSERT_NE(script, nullptr);
    // A module script is fetched in CORS mode: the browser sends the page's own origin.
    auto asset = c.Get(std::string(script->path).c_str(), {{"Origin", bridge_->url()}});
    ASSERT_TRUE(asset);
    EXPECT_EQ(asset->status, 200);
    EXPECT_EQ(asset->get_header_value("Content-Type"), "text/javascript");
    EXPECT_FALSE(asset->has_header("Content-Security-Policy"));
    EXPECT_EQ(asset->body.size(), script->size);

    EXPECT_EQ(c.Get("/assets/missing.js")->status, 404);
    EXPECT_EQ(c.Get("/", {{"Origin", "http://evil.example"}})->status, 403);
    EXPECT_EQ(c.Post("/ipc/echo", "{}", "application/json")->status, 401);
}

TEST_F(BridgeFixture, EventsReachTheEventStream) {
    start();
    EXPECT_EQ(client().Get("/events")->status, 401);

    std::promise<void> connected;
    std::string received;
    const std::string expected = "event: tray://command\ndata: \"focus\"\n\n";
    auto reader = std::async(std::launch::async, [&] {
        auto c = client();
        bool announced = false;
        return c.Get(("/events?token=" + bridge_->token()).c_str(), [&](const char* data, std::size_t length) {
            received.append(data, length);
            if (!announced && received.find(": connected\n\n") != std::string::npos) {
                announced = true;
                connected.set_value();
            }
            return received.find(expected) == std::string::npos;
        });
    });
    connected.get_future().wait();
    auto res = client().Post("/ipc/emit", auth(), "{}", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    reader.wait();
    EXPECT_NE(received.find(expected), std::string::npos) << received;
    EXPECT_EQ(headless(*app_).emitted(), (std::vector<EmittedEvent>{{"tray://command", "\"focus\""}}));
}

TEST_F(BridgeFixture, AnOpenEventStreamDoesNotHoldUpTheEnd) {
    start();
    std::promise<void> connected;
    auto reader = std::async(std::launch::async, [&] {
        auto c = client();
        bool announced = false;
        return c.Get(("/events?token=" + bridge_->token()).c_str(), [&](const char*, std::size_t) {
            if (!announced) connected.set_value();
            announced = true;
            return true;
        });
    });
    connected.get_future().wait();
    stop();  // must return although the client keeps listening
    EXPECT_EQ(status_, 0);
    reader.wait();
}

TEST_F(BridgeFixture, AClientThatGoesAwayDoesNotEndTheProgram) {
    start();
    {
        // An event stream read once, then dropped without a word.
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<std::uint16_t>(bridge_->port()));
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        const std::string request = "GET /events?token=" + bridge_->token() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        ASSERT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
        char buffer[512];
        std::string head;
        while (head.find(": connected") == std::string::npos) {
            const ssize_t n = read(fd, buffer, sizeof buffer);
            ASSERT_GT(n, 0);
            head.append(buffer, static_cast<std::size_t>(n));
        }
        close(fd);
    }
    // Events for the dropped stream are discarded with it; the program goes on.
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(client().Post("/ipc/emit", auth(), "{}", "application/json")->status, 200);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(client().Post("/ipc/echo", auth(), R"({"alive":true})", "application/json")->body, R"({"alive":true})");
}

int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

TEST_F(BridgeFixture, ListensOnTheGivenPortOrFailsTheBuild) {
    HeadlessOptions options;
    options.bridge_port = free_port();
    start(options);
    EXPECT_EQ(bridge_->url(), "http://127.0.0.1:" + std::to_string(*options.bridge_port));

    // The port is taken now: a second application cannot start its bridge.
    ShellEnv other;
    auto failed = testing::headless_builder(other, options, true).build(testing::test_context());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "command bridge: cannot listen on 127.0.0.1:" + std::to_string(*options.bridge_port));
}

}  // namespace
}  // namespace kelvara
