// The web requests extension as the page calls it through the shell's dispatch:
// only the granted destinations are reached, on a loopback server.
#include "shell/web_requests/web_requests.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/command_session.h"
#include "testing/loopback_http.h"

namespace kelvara {
namespace {

using json = nlohmann::json;
using testing::CommandSession, testing::ShellEnv;

// The destinations the web requests reach.
class LocalServer {
public:
    // Routes are registered before start(), so the first request already finds them all. The
    // handlers answer while the test body waits on its own calls, which is why /slow needs a lock
    // and a flag rather than plain state.
    LocalServer() {
        auto& routes = http_.routes();
        routes.Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
            // The request is sent back as JSON, so the test can compare what arrived over HTTP,
            // not what the page asked for. An absent header comes out as an empty string.
            res.set_content(json({{"method", req.method},
                                  {"auth", req.get_header_value("Authorization")},
                                  {"custom", req.get_header_value("X-Kelvara")}})
                                .dump(),
                            "application/json");
            res.set_header("X-Reply", "yes");
        });
        routes.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
            // 201 differs from the 200 of GET /echo, so the status alone tells which of the two
            // handlers answered.
            res.status = 201;
            res.set_content(json({{"method", req.method}, {"body", req.body}, {"type", req.get_header_value("Content-Type")}}).dump(),
                            "application/json");
        });
        // The location is relative: it has to be resolved against the request's own URL before it
        // can be checked or followed.
        routes.Get("/redirect-in", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo"); });
        routes.Post("/see-other", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo", 303); });
        routes.Get("/redirect-out", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("https://evil.example/steal");
        });
        routes.Get("/refused", [](const httplib::Request&, httplib::Response& res) {
            res.status = 401;
            res.set_content(R"({"code":"TOKEN_EXPIRED"})", "application/json");
        });
        // Holds the reply until the destructor releases it or 10 seconds pass. The predicate
        // covers a release that came before the wait began, as well as spurious wakeups.
        routes.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
            std::unique_lock lock(mutex_);
            release_.wait_for(lock, std::chrono::seconds(10), [this] { return released_; });
            res.set_content("late", "text/plain");
        });
        http_.start();
    }
    // Order matters: the flag is set under the mutex, the waiters are woken after it is unlocked,
    // and only then does the server stop, so a handler still in /slow can return at once instead
    // of sitting out its 10 seconds.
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
    // Declared first and so destroyed last, after the mutex, condition variable and flag that
    // /slow uses. The destructor body must therefore stop the server while those members still
    // exist.
    testing::LoopbackServer http_;
    std::mutex mutex_;
    std::condition_variable release_;
    bool released_ = false;
};

// [[name, value], …] as the page sends headers.
json pairs(std::vector<std::pair<std::string, std::string>> list) {
    // Starts as an explicit array, so an empty list gives [] and not null.
    json out = json::array();
    for (auto& [name, value] : list) out.push_back(json::array({name, value}));
    return out;
}

// A body arrives as an array of byte values: [123, 125] becomes "{}". Values above 127 keep their
// bit pattern through the cast; an empty array gives an empty string.
std::string body_text(const json& bytes) {
    std::string out;
    for (const auto& b : bytes) out += static_cast<char>(b.get<int>());
    return out;
}

TEST(ExtensionCommands, WebRequestsReachOnlyTheGrantedDestinations) {
    // The server comes first because its origin is what the session's context is built with. Being
    // destroyed in reverse order, the session goes before the server it talks to.
    LocalServer server;
    ShellEnv env;
    CommandSession s(env, std::make_shared<WebRequestExtension>(), testing::context_with(server.origin()));
    ASSERT_TRUE(s);
    const std::string base = server.origin();
    s.run([&] {
        // Opens a request without sending it. The reply holds either "ok" with the handle that the
        // later commands take as rid, or "error".
        auto fetch = [&](json config) { return s.call("plugin:http|fetch", {{"clientConfig", std::move(config)}}); };

        // Refused before anything is sent.
        const std::vector<std::string> refused = {
            base,                                    // the origin alone: the scope wants a path
            "http://127.0.0.1:1/api/v1/x",           // another port
            "http://localhost:3001/api",             // the dashboard's development server
            std::string(testing::kTestDashboard) + "/api/v1/x",   // the dashboard
            "https://evil.example/api/v1/x",
            "ftp://127.0.0.1/x",
            "file:///etc/passwd",
            base + "/a b",
        };
        // The refusal must come from fetch itself, so no handle exists to send with. The last URL
        // is on the granted origin and fails only for the raw space in its path.
        for (const auto& url : refused) {
            const json reply = fetch({{"url", url}});
            EXPECT_TRUE(reply.contains("error")) << url << " -> " << reply;
        }

        // Granted: a GET with the page's headers, its response, its body.
        json rid = fetch({{"method", "GET"},
                          {"url", base + "/echo"},
                          {"headers", pairs({{"Authorization", "Bearer t0k"}, {"X-Kelvara", "1"}})}});
        // Stops here on failure: indexing a missing "ok" on a mutable json value would insert
        // null, and the later calls would then run with a null handle.
        ASSERT_TRUE(rid.contains("ok")) << rid;
        json response = s.call("plugin:http|fetch_send", {{"rid", rid["ok"]}});
        ASSERT_TRUE(response.contains("ok")) << response;
        EXPECT_EQ(response["ok"]["status"], 200);
        EXPECT_EQ(response["ok"]["statusText"], "OK");
        EXPECT_EQ(response["ok"]["url"], base + "/echo");
        bool header_seen = false;
        // The server adds headers of its own, so the pair is searched for instead of expected at a
        // fixed position. The name is compared case-sensitively.
        for (const auto& h : response["ok"]["headers"]) header_seen = header_seen || (h[0] == "X-Reply" && h[1] == "yes");
        EXPECT_TRUE(header_seen) << response;
        json body = s.call("plugin:http|fetch_read_body", {{"rid", rid["ok"]}});
        ASSERT_TRUE(body.contains("ok"));
        // Both sides are compared as parsed objects, so key order and spacing do not matter.
        EXPECT_EQ(json::parse(body_text(body["ok"])), json({{"method", "GET"}, {"auth", "Bearer t0k"}, {"custom", "1"}}));
        // Read once: the request is then forgotten.
        EXPECT_TRUE(s.call("plugin:http|fetch_read_body", {{"rid", rid["ok"]}}).contains("error"));

        // A POST with a body given as bytes; a refused reply is still a reply.
        const std::string sent = "{\"a\":1}";
        json bytes = json::array();
        // Plain char may be signed; without the cast a byte above 127 would become a negative
        // number.
        for (char c : sent) bytes.push_back(static_cast<unsigned char>(c));
        // The method is given in lower case, and the echo below must report "POST".
        rid = fetch({{"method", "post"},
                     {"url", base + "/echo"},
                     {"headers", pairs({{"Content-Type", "application/json"}})},
                     {"data", bytes}});
        response = s.call("plugin:http|fetch_send", {{"rid", rid["ok"]}});
        EXPECT_EQ(response["ok"]["status"], 201);
        body = s.call("plugin:http|fetch_read_body", {{"rid", rid["ok"]}});
        EXPECT_EQ(json::parse(body_text(body["ok"])), json({{"method", "POST"}, {"body", sent}, {"type", "application/json"}}));
        // A POST without a body (a session renewal) carries no Content-Type at all.
        rid = fetch({{"method", "POST"}, {"url", base + "/echo"}, {"headers", pairs({{"Authorization", "Bearer t0k"}})}});
        EXPECT_EQ(s.call("plugin:http|fetch_send", {{"rid", rid["ok"]}})["ok"]["status"], 201);
        body = s.call("plugin:http|fetch_read_body", {{"rid", rid["ok"]}});
        EXPECT_EQ(json::parse(body_text(body["ok"])), json({{"method", "POST"}, {"body", ""}, {"type", ""}}));
        rid = fetch({{"url", base + "/refused"}});
        EXPECT_EQ(s.call("plugin:http|fetch_send", {{"rid", rid["ok"]}})["ok"]["status"], 401);

        // Redirects: followed within the granted destinations, a 303 turns a
        // POST into a GET, and one to any other destination fails the request.
        rid = fetch({{"url", base + "/redirect-in"}});
        // The reply describes the end of the chain: the status is that of /echo, and so is the
        // url, not the one requested.
        response = s.call("plugin:http|fetch_send", {{"rid", rid["ok"]}});
        EXPECT_EQ(response["ok"]["status"], 200);
        EXPECT_EQ(response["ok"]["url"], base + "/echo");
        rid = fetch({{"method", "POST"}, {"url", base + "/see-other"}, {"data", "x"}});
        // 200 already shows that the GET handler answered; a repeated POST would have given 201.
        // The echoed method confirms it.
        EXPECT_EQ(s.call("plugin:http|fetch_send", {{"rid", rid["ok"]}})["ok"]["status"], 200);
        body = s.call("plugin:http|fetch_read_body", {{"rid", rid["ok"]}});
        EXPECT_EQ(json::parse(body_text(body["ok"]))["method"], "GET");
        rid = fetch({{"url", base + "/redirect-out"}});
        EXPECT_EQ(s.call("plugin:http|fetch_send", {{"rid", rid["ok"]}}),
                  json({{"error", "The server redirected to a destination this window may not reach"}}));
        // The same route succeeded above without a limit, so here the limit of 0 alone makes the
        // first redirect fail.
        rid = fetch({{"url", base + "/redirect-in"}, {"maxRedirections", 0}});
        EXPECT_EQ(s.call("plugin:http|fetch_send", {{"rid", rid["ok"]}}), json({{"error", "Too many redirects"}}));

        // Headers HTTP cannot carry are refused, not sent.
        EXPECT_TRUE(fetch({{"url", base + "/echo"}, {"headers", pairs({{"X-A", "1\r\nX-Injected: 2"}})}}).contains("error"));
        EXPECT_TRUE(fetch({{"url", base + "/echo"}, {"headers", pairs({{"Bad Name", "1"}})}}).contains("error"));
        EXPECT_TRUE(fetch({{"url", base + "/echo"}, {"method", "GE T"}}).contains("error"));

        // A cancelled transfer ends at once; its send rejects.
        rid = fetch({{"url", base + "/slow"}});
        const auto start = std::chrono::steady_clock::now();
        // The send blocks until it has a reply, so it needs its own thread. A deferred launch
        // would not begin until get(), after the cancel. rid is captured by reference and must
        // stay unchanged until then.
        auto pending = std::async(std::launch::async, [&] { return s.call("plugin:http|fetch_send", {{"rid", rid["ok"]}}); });
        // Gives the send time to reach /slow, so that the cancel meets a transfer under way.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(s.call("plugin:http|fetch_cancel", {{"rid", rid["ok"]}}), json({{"ok", nullptr}}));
        EXPECT_EQ(pending.get(), json({{"error", "Request cancelled"}}));
        // The bound lies below the 10 seconds /slow may hold its reply, so a cancel that merely
        // waited for the server would fail here.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
        EXPECT_TRUE(s.call("plugin:http|fetch_send", {{"rid", 999}}).contains("error"));

        // Every command after fetch names its request by a handle it must carry.
        for (const char* command : {"fetch_send", "fetch_read_body", "fetch_cancel", "fetch_cancel_body"}) {
            const std::string name = std::string("plugin:http|") + command;
            // An explicit empty object: the arguments are present but lack the key, and the
            // message must name the full command, such as "plugin:http|fetch_send".
            EXPECT_EQ(s.call(name, json::object()), json({{"error", "command " + name + " missing required key rid"}}));
            // A string of digits is not converted: "1" is refused just as any other wrong type.
            EXPECT_EQ(s.call(name, {{"rid", "1"}}),
                      json({{"error", "invalid args `rid` for command `" + name + "`: expected a whole number from 0 up"}}));
        }
    });
}

}  // namespace
}  // namespace kelvara
