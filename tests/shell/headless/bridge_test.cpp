/*
 * Exercises the local command bridge over real loopback sockets, at two levels. Tests of the whole
 * program use a fixture that builds a headless application, starts its main loop on a second
 * thread and later asks it to exit and joins that thread; tests of the server alone start a bridge
 * whose handler gives arguments back. Well-formed traffic goes through httplib, while malformed,
 * trickled or abandoned requests go through a raw socket client that gathers all it receives in
 * one buffer. Limits on time and memory are checked against figures measured in the same run or
 * against fixed margins.
 */
#include "shell/headless/bridge_server.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <future>
#include <string>
#include <regex>
#include <thread>

#include "config/page_files.h"
#include "shell/shell_test_env.h"
#include "testing/no_copy.h"

namespace kelvara {
namespace {

namespace fs = std::filesystem;
using testing::headless;
using testing::ShellEnv;


// The Host line of a request to the bridge on `port`.
std::string host_line(int port) { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }

// A client that writes raw bytes, as a careless or hostile one would.
class RawClient : testing::NoCopy {
public:
    // Connects at once with a blocking socket. A failed connect is only recorded, so a test that
    // depends on the connection has to look at connected() or at the result of send().
    explicit RawClient(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~RawClient() { close(fd_); }

    bool connected() const { return connected_; }
    // True only when the kernel took all the bytes. MSG_NOSIGNAL matters because many tests go on
    // sending after the bridge has closed: the call then fails with an error instead of raising
    // SIGPIPE, which would end the test program.
    bool send(std::string_view bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // What arrives until `done` holds for it, the peer closes, or the time is up.
    std::string read_until(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds within) {
        // The end time is fixed once, so a peer that sends a little at a time cannot stretch the
        // wait.
        const auto until = std::chrono::steady_clock::now() + within;
        // The condition is tried before any waiting and on everything received since the
        // connection was made, not on the new bytes alone. A second call whose condition already
        // holds returns at once without touching the socket.
        while (!done(received_)) {
            // The cast cuts off fractions, so 0.4 ms left counts as 0 and ends the loop. Without
            // the check below, a negative number could reach poll(), which takes that as no time
            // limit.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            // A timeout or an error of poll() ends the wait with closed_ still false; the caller
            // gets what has come so far and must judge it itself.
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buffer[4096];
            const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            // Zero is an orderly close and a negative result an error such as a reset, which a
            // peer causes when it closes with input still unread. Both count as closed, and the
            // bytes gathered before stay available.
            if (n <= 0) {
                closed_ = true;
                break;
            }
            received_.append(buffer, static_cast<std::size_t>(n));
        }
        return received_;
    }
    // The status line of the first response, once its head has arrived.
    std::string status_line(std::chrono::milliseconds within = std::chrono::milliseconds(1500)) {
        // Waits for the blank line that ends a head, so an interim "100 Continue" counts as a
        // first response too.
        const std::string got =
            read_until([](const std::string& r) { return r.find("\r\n\r\n") != std::string::npos; }, within);
        // Without any line end the search gives npos and the whole text is returned, which is
        // empty when nothing came. Callers compare the first 12 characters: "HTTP/1.1 503" is 8
        // for the version, a space and 3 for the status, which leaves the reason phrase free.
        return got.substr(0, got.find("\r\n"));
    }
    // True once the peer has closed the connection.
    bool closed_by_peer(std::chrono::milliseconds within = std::chrono::milliseconds(3000)) {
        // The condition ignores the text and watches the flag that read_until() itself sets, so
        // any response still under way is drained first and the wait ends at the close or when the
        // time is up.
        read_until([this](const std::string&) { return closed_; }, within);
        return closed_;
    }

private:
    int fd_;
    bool connected_ = false;
    // Changed only by read_until(), so a close by the peer goes unnoticed until a test reads.
    bool closed_ = false;
    // Never trimmed: later responses on the connection are appended, and status_line() goes on
    // giving the first one.
    std::string received_;
};

// A bridge of its own whose commands answer at once with their arguments;
// "drop" answers null, and "slow" answers its arguments 150 ms later from
// another thread, as a command on the main loop would.
std::unique_ptr<BridgeServer> echo_bridge(BridgeOptions options = {}) {
    auto bridge = BridgeServer::start(std::move(options), [](std::string command, CommandPayload payload,
                                                             CommandReply reply, bool) {
        // The payload is either JSON or raw bytes; the pointer is null for raw bytes, which are
        // then answered with null just as "drop" is.
        const auto* args = std::get_if<nlohmann::json>(&payload);
        const std::string_view name = command;
        if (name == "drop" || !args) return (void)reply.resolve(nullptr);
        if (name == "slow") {
            // The thread outlives this call, and with it the payload that args points into, so it
            // takes its own copy of the arguments. The reply is moved in, since from here on the
            // thread is the one to answer.
            std::thread([args = *args, reply = std::move(reply)]() mutable {
                std::this_thread::sleep_for(std::chrono::milliseconds(150));
                reply.resolve(args);
            }).detach();
            // The reply has been moved away by now, so control must not reach the resolve() below.
            return;
        }
        reply.resolve(*args);
    });
    // An ASSERT cannot be used in a function that returns a value. The failure is reported here
    // and null returned, which each caller checks before going on.
    EXPECT_TRUE(bridge) << bridge.error();
    return bridge ? std::move(*bridge) : nullptr;
}

// A headless application with its bridge, running on a thread of its own
// (that thread is its main thread); the test talks to it over HTTP.
class BridgeFixture : public ::testing::Test {
protected:
    // The order counts: the application is built, then the bridge's address and token are within
    // reach, and only then does the main loop start on the other thread. If the build fails,
    // thread_ stays empty and stop() finds nothing to join.
    void start(HeadlessOptions options = {}, AppContext context = testing::test_context()) {
        auto built = testing::headless_builder(env_, options, true)
                         .invoke_handler([](App& app, CommandCall& call) {
                             // JSON arguments come back as they are, raw bytes as a text with
                             // their count: the three bytes 00 01 02 give "raw:3". That shows how
                             // the bridge classified a body without sending binary data back.
                             if (call.command == "echo") {
                                 if (const auto* args = std::get_if<nlohmann::json>(&call.payload))
                                     return call.reply.resolve(*args);
                                 return call.reply.resolve(
                                     "raw:" + std::to_string(std::get<RawPayload>(call.payload).bytes.size()));
                             }
                             if (call.command == "stop_focus") return call.reply.reject("NO_RUNNING_FOCUS");
                             // The event's payload is handed over as JSON text already, quotes
                             // included, and is expected unchanged after "data: " in the event
                             // stream.
                             if (call.command == "emit") {
                                 (void)app.emit("tray://command", "\"focus\"");
                                 return call.reply.resolve(nullptr);
                             }
                             // False means that the command is not known here; the client then
                             // gets status 400 and "Command quit-app not found", for instance.
                             return false;
                         })
                         .build(std::move(context));
        ASSERT_TRUE(built) << built.error();
        app_ = std::move(built->app);
        // Borrowed from the application, which app_ owns.
        bridge_ = headless(*app_).bridge();
        ASSERT_NE(bridge_, nullptr);
        // status_ is written by this thread, so a test may read it only after stop() has joined
        // it.
        thread_ = std::thread([this] { status_ = app_->run(nullptr); });
    }
    void TearDown() override { stop(); }
    // May be called twice: a test that ends the application itself is followed by TearDown(), and
    // the second call finds no joinable thread. The exit is asked for from the test's thread while
    // run() is still going on the other one.
    void stop() {
        if (!thread_.joinable()) return;
        app_->request_exit(0);
        thread_.join();
    }

    // Gives a new client at each call, hence a connection of its own. Tests rely on this to post a
    // command while another client is still held by an open event stream.
    httplib::Client client() {
        httplib::Client c(bridge_->url());
        c.set_read_timeout(20, 0);
        return c;
    }
    httplib::Headers auth() const { return {{"Authorization", "Bearer " + bridge_->token()}}; }

    // Declared before app_ so that it is destroyed after it: the application still has its
    // directories while it is taken down.
    ShellEnv env_;
    std::unique_ptr<App> app_;
    const BridgeServer* bridge_ = nullptr;
    std::thread thread_;
    // Not 0 to begin with, so that a 0 after stop() shows that run() really returned that value.
    int status_ = -1;
};

TEST_F(BridgeFixture, WritesAPrivateBridgeFileAndRemovesItAtTheEnd) {
    start();
    const fs::path file = env_.app_runtime() / "bridge.json";
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // Only the permission bits are compared; 0600 lets the owner read and write and gives group
    // and others nothing.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(file);
    const auto info = nlohmann::json::parse(in);
    // The whole object is compared, so a key added to the file fails the test as much as a missing
    // one.
    EXPECT_EQ(info, (nlohmann::json{{"url", bridge_->url()}, {"token", bridge_->token()}, {"page", bridge_->page()}}));
    EXPECT_TRUE(std::regex_match(bridge_->url(), std::regex(R"(http://127\.0\.0\.1:\d+)")));
    EXPECT_TRUE(std::regex_match(bridge_->token(), std::regex("[0-9a-f]{64}")));

    const std::string url = bridge_->url();
    stop();
    EXPECT_EQ(status_, 0);
    EXPECT_FALSE(fs::exists(file));
    // A fresh client, so that no earlier connection plays a part. The result must be empty, which
    // means no HTTP answer at all; a refusal with an error status would still count as an answer
    // and fail.
    httplib::Client after(url);
    after.set_connection_timeout(1, 0);
    EXPECT_FALSE(after.Post("/ipc/echo", auth(), "{}", "application/json"));
}

TEST_F(BridgeFixture, RefusesMissingOrWrongTokensAndForeignOrigins) {
    start();
    auto c = client();
    std::string wrong = bridge_->token();
    // Keeps the length and the hexadecimal alphabet and changes one digit, so only a comparison of
    // the content can refuse it. A token starting with "a" now starts with "b", and one starting
    // with anything else with "a".
    wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
    // Kept as text so that rows can put a digit before it: for port 40000 the text ":1" + port
    // gives ":140000", which ends like the right port but is not it.
    const std::string port = std::to_string(bridge_->port());
    // The rows also fix the order of the checks: a foreign Origin without any token gets 403, not
    // 401, so the origin is judged before the token. Host is compared without regard to case, and
    // an Origin must match the very name the Host used, down to the scheme, the port and the lack
    // of a trailing slash.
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
        // A page elsewhere whose name now points at 127.0.0.1 sends its own name.
        {{{"Authorization", "Bearer " + bridge_->token()}, {"Host", "evil.example:" + port}}, 403},
        {{{"Authorization", "Bearer " + bridge_->token()}, {"Host", "127.0.0.1"}}, 403},
        {{{"Authorization", "Bearer " + bridge_->token()}, {"Host", "127.0.0.1:1" + port}}, 403},
        {{{"Authorization", "Bearer " + bridge_->token()}, {"Host", "localhost:" + port}}, 200},
        // A page opened at localhost sends that origin, and asks that Host.
        {{{"Authorization", "Bearer " + bridge_->token()}, {"Host", "localhost:" + port},
          {"Origin", "http://localhost:" + port}}, 200},
        {{{"Authorization", "Bearer " + bridge_->token()}, {"Host", "LocalHost:" + port},
          {"Origin", "http://localhost:" + port}}, 200},
        // Any origin but the one of the Host asked is refused.
        {{{"Authorization", "Bearer " + bridge_->token()}, {"Host", "localhost:" + port},
          {"Origin", "http://127.0.0.1:" + port}}, 403},
        {{{"Authorization", "Bearer " + bridge_->token()}, {"Origin", "http://localhost:" + port}}, 403},
        {{{"Authorization", "Bearer " + bridge_->token()}, {"Host", "localhost:" + port},
          {"Origin", "https://localhost:" + port}}, 403},
        {{{"Authorization", "Bearer " + bridge_->token()}, {"Host", "localhost:" + port},
          {"Origin", "http://localhost:" + port + "/"}}, 403},
        {{{"Authorization", "Bearer " + bridge_->token()}, {"Host", "localhost:" + port},
          {"Origin", "http://localhost:1" + port}}, 403},
        {{{"Authorization", "Bearer " + bridge_->token()}, {"Host", "localhost:" + port},
          {"Origin", "http://evil.example"}}, 403},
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
    // An empty body stands for no arguments and comes back as {}. Keys come back sorted, "ids"
    // before "limit", because nlohmann::json keeps objects ordered by key. The raw body is given
    // an explicit length of 3, as its first byte is a zero that would otherwise end the string at
    // once. A rejected command is a 400 with the reason as a JSON string.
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
    // Commands are reached by POST alone: with a valid token, GET on the same path is simply not
    // found.
    EXPECT_EQ(c.Get("/ipc/echo", auth())->status, 404);
}

TEST_F(BridgeFixture, ServesThePageWithoutATokenUnderTheDesktopPolicy) {
    const AppContext context = build_app_context(embedded_page_files());
    if (context.page_files.files.empty()) GTEST_SKIP() << "built without the page";
    // The context is passed as a copy, since the test goes on comparing the answers with its own.
    start({}, context);
    auto c = client();

    for (const char* path : {"/", "/index.html"}) {
        auto html = c.Get(path);
        ASSERT_TRUE(html) << path;
        EXPECT_EQ(html->status, 200) << path;
        EXPECT_EQ(html->get_header_value("Content-Type"), "text/html");
        // Both paths must carry the policy computed for /index.html: "/" is the same document
        // under another name.
        EXPECT_EQ(html->get_header_value("Content-Security-Policy"), html_security_policy(context, "/index.html"));
        EXPECT_EQ(html->get_header_value("X-Content-Type-Options"), "nosniff");
        EXPECT_NE(html->body.find("<div id=\"root\">"), std::string::npos);
    }
    // Any script will do; the loop ends up with the last one. The pointer refers into the list
    // held by the context above, which lives to the end of the test.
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
    // The size of a PageFile is that of the plain text, not of its compressed bytes, so the client
    // must end up with the script fully decoded.
    EXPECT_EQ(asset->body.size(), script->size);

    // None of these requests has a token. The page's files need none, but the checks of Origin and
    // Host still apply to them, and a command still asks for the token.
    EXPECT_EQ(c.Get("/assets/missing.js")->status, 404);
    EXPECT_EQ(c.Get("/", {{"Origin", "http://evil.example"}})->status, 403);
    EXPECT_EQ(c.Get("/", {{"Host", "evil.example:" + std::to_string(bridge_->port())}})->status, 403);
    EXPECT_EQ(c.Post("/ipc/echo", "{}", "application/json")->status, 401);
}

// The page's address carries a one-time code, never the token: the page
// trades the code for the token once, and the address is dead afterwards.
TEST_F(BridgeFixture, APageAddressIsTradedForTheTokenOnce) {
    start();
    const fs::path file = env_.app_runtime() / "bridge.json";
    // Reads the file anew at each call, so that a rewritten address is noticed.
    const auto page_in_file = [&] { return nlohmann::json::parse(std::ifstream(file)).at("page").get<std::string>(); };
    const std::string first = bridge_->page();
    EXPECT_EQ(page_in_file(), first);
    std::smatch found;
    ASSERT_TRUE(std::regex_match(first, found, std::regex(R"((http://127\.0\.0\.1:\d+)/\?code=([0-9a-f]{64}))")));
    EXPECT_EQ(found[1].str(), bridge_->url());
    const std::string code = found[2].str();
    EXPECT_NE(code, bridge_->token());

    auto c = client();
    const std::string own = bridge_->url();
    // Posts an empty body, as the exchange takes none. When no answer comes it gives status 0,
    // which matches no expected status.
    const auto trade = [&](const httplib::Headers& headers) {
        auto res = c.Post("/page-token", headers, "", "");
        EXPECT_TRUE(res);
        return res ? std::make_pair(res->status, res->body) : std::make_pair(0, std::string());
    };
    std::string wrong = code;
    wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
    // Refusals leave the code live.
    const struct {
        httplib::Headers headers;
        int status;
    } refused[] = {
        {{{"Kelvara-Page-Code", code}, {"Origin", "http://evil.example"}}, 403},
        {{{"Kelvara-Page-Code", code}, {"Origin", "null"}}, 403},
        {{{"Kelvara-Page-Code", wrong}, {"Origin", own}}, 403},
        {{{"Kelvara-Page-Code", code + "0"}}, 403},
        {{{"Kelvara-Page-Code", ""}}, 403},
        {{{"Authorization", "Bearer " + bridge_->token()}}, 403},
        {{}, 403},
    };
    // A refusal must not give the token away in its body either. The token itself is among the
    // refused headers: it does not stand in for the code.
    for (const auto& k : refused) {
        const auto [status, body] = trade(k.headers);
        EXPECT_EQ(status, k.status);
        EXPECT_EQ(body.find(bridge_->token()), std::string::npos);
    }
    // Any body is too large here, even the two bytes "{}", and the code is still not used up by
    // it.
    EXPECT_EQ(c.Post("/page-token", {{"Kelvara-Page-Code", code}}, "{}", "application/json")->status, 413);
    EXPECT_EQ(c.Get("/page-token", {{"Kelvara-Page-Code", code}})->status, 404);
    EXPECT_EQ(bridge_->page(), first);
    // Loading the address does not use the code: the browser opens it first and the page trades
    // the code afterwards. Only "not 403" is asked, since it does not matter here whether this
    // context has a page to serve.
    EXPECT_NE(c.Get(("/?code=" + code).c_str())->status, 403);

    EXPECT_EQ(trade({{"Kelvara-Page-Code", code}, {"Origin", own}}),
              std::make_pair(200, nlohmann::json{{"token", bridge_->token()}}.dump()));
    // Used: neither the exchange nor the address works again.
    EXPECT_EQ(trade({{"Kelvara-Page-Code", code}, {"Origin", own}}).first, 403);
    // The used code is refused under both names of the page, and so is a code that was never given
    // out. The user gets an explanation instead of a page that could not obtain its token.
    for (const std::string& path : {"/?code=" + code, "/index.html?code=" + code, "/?code=" + wrong}) {
        auto res = c.Get(path.c_str());
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 403) << path;
        EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
        EXPECT_NE(res->body.find("has been used already or is not valid"), std::string::npos);
        EXPECT_EQ(res->body.find(bridge_->token()), std::string::npos);
    }
    // The next address, for another tab, is written at once and works once.
    const std::string next = bridge_->page();
    EXPECT_NE(next, first);
    EXPECT_EQ(page_in_file(), next);
    // Skips the five characters of "code=" and takes the rest of the address.
    const std::string next_code = next.substr(next.find("code=") + 5);
    // No Origin is sent this time: the header is checked when present but not required.
    EXPECT_EQ(trade({{"Kelvara-Page-Code", next_code}}).first, 200);
    EXPECT_EQ(trade({{"Kelvara-Page-Code", next_code}}).first, 403);
}

TEST_F(BridgeFixture, EventsReachTheEventStream) {
    start();
    EXPECT_EQ(client().Get("/events")->status, 401);

    std::promise<void> connected;
    std::string received;
    // One event as the stream carries it: a line with its name, a line with its data and an empty
    // line that ends it.
    const std::string expected = "event: tray://command\ndata: \"focus\"\n\n";
    // Runs on its own thread because Get() does not return while the callback below keeps
    // answering true.
    auto reader = std::async(std::launch::async, [&] {
        auto c = client();
        bool announced = false;
        return c.Get(("/events?token=" + bridge_->token()).c_str(), [&](const char* data, std::size_t length) {
            // Data may be cut at any byte, so both searches look through all that has come and not
            // through the latest piece.
            received.append(data, length);
            // The flag keeps set_value() to one call; a second one would throw, as the text stays
            // in the buffer.
            if (!announced && received.find(": connected\n\n") != std::string::npos) {
                announced = true;
                connected.set_value();
            }
            // False once the whole event is there, which makes httplib break off the request. Its
            // result is then an error by design, and the test looks only at the text received.
            return received.find(expected) == std::string::npos;
        });
    });
    // The event is emitted only after the stream has announced itself, so it cannot go out before
    // there is a listener.
    connected.get_future().wait();
    auto res = client().Post("/ipc/emit", auth(), "{}", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // The buffer belongs to the reader until it has finished; reading it earlier would be a data
    // race.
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
            // The client never gives up by itself, so the stream can end only from the server's
            // side.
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
        const std::string request = "GET /events?token=" + bridge_->token() + " HTTP/1.1\r\n" + host_line(bridge_->port()) + "\r\n";
        ASSERT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
        char buffer[512];
        std::string head;
        // Waits until the stream is open on the server before it is dropped. The check inside
        // keeps a close or an error from turning this into an endless loop.
        while (head.find(": connected") == std::string::npos) {
            const ssize_t n = read(fd, buffer, sizeof buffer);
            ASSERT_GT(n, 0);
            head.append(buffer, static_cast<std::size_t>(n));
        }
        close(fd);
    }
    // Events for the dropped stream are discarded with it; the program goes on.
    for (int i = 0; i < 5; ++i) {
        // Several events with pauses, because the first write to a connection whose peer has
        // closed usually succeeds and only draws a reset; it is a later write that fails, or
        // raises SIGPIPE where that is not prevented.
        ASSERT_EQ(client().Post("/ipc/emit", auth(), "{}", "application/json")->status, 200);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(client().Post("/ipc/echo", auth(), R"({"alive":true})", "application/json")->body, R"({"alive":true})");
}


// Tabs closed without a word: their streams' slots are free for the next
// tabs at once, not after the heartbeats that would find them gone.
TEST(BridgeServer, AClosedEventStreamFreesItsSlotAtOnce) {
    BridgeOptions options;
    options.max_event_streams = 2;
    auto bridge = echo_bridge(options);
    ASSERT_TRUE(bridge);
    const std::string request =
        "GET /events?token=" + bridge->token() + " HTTP/1.1\r\n" + host_line(bridge->port()) + "\r\n";
    // A tab's stream, tried again as the page does until it is open; well
    // within the first heartbeat (15 s).
    const auto open_tab = [&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < until) {
            // A new connection for each try, since a refused one is closed. A try that failed is
            // destroyed before the next begins.
            auto tab = std::make_unique<RawClient>(bridge->port());
            const auto connected = [](const std::string& r) { return r.find(": connected") != std::string::npos; };
            if (tab->send(request) && connected(tab->read_until(connected, std::chrono::milliseconds(500)))) return tab;
        }
        // Null when no try succeeded in 5 seconds, which the caller reports with its round.
        return std::unique_ptr<RawClient>();
    };
    // Both tabs are destroyed at the end of each round without a word to the server. With a limit
    // of 2, the next round can open its own two only if both slots have come free, and three of
    // the four rounds depend on that.
    for (int round = 0; round < 4; ++round) {
        auto first = open_tab();
        auto second = open_tab();
        ASSERT_TRUE(first && second) << "round " << round;
        // With two streams open a third is turned away, which shows that the limit is still
        // counted correctly after slots were freed.
        RawClient third(bridge->port());
        ASSERT_TRUE(third.send(request));
        EXPECT_EQ(third.status_line().substr(0, 12), "HTTP/1.1 503");
    }
}

// Raw requests and the status each gets. A refusal comes from the head alone,
// without waiting for the body (none of it is sent), and closes the connection.
TEST(BridgeServer, RawRequestsAndTheirStatus) {
    auto bridge = echo_bridge();
    ASSERT_TRUE(bridge);
    const std::string host = host_line(bridge->port());
    const std::string token = "Authorization: Bearer " + bridge->token() + "\r\n";
    std::string wrong = bridge->token();
    wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
    const std::string post = "POST /ipc/echo HTTP/1.1\r\n" + host;
    const std::string big = std::to_string(31 * 1024 * 1024);
    const std::string too_big = std::to_string(BridgeServer::kMaxCommandBodyBytes + 1);
    // A smuggled second request rides behind the first one's body.
    const std::string smuggled = "\r\n{}0\r\n\r\nPOST /ipc/echo HTTP/1.1\r\n\r\n";
    // Some rows show less obvious choices: a second Origin is a 400 even when the first is right,
    // a repeated Host is a 400 as well, and a request without any Host is refused like one with a
    // foreign name, by 403. The last row never ends its head, so the 431 must come from the size
    // reached and not from the blank line.
    const struct {
        std::string request;
        const char* status;
    } cases[] = {
        {post + "Content-Length: " + big + "\r\n\r\n", "HTTP/1.1 401"},
        {post + "Authorization: Bearer " + wrong + "\r\nContent-Length: " + big + "\r\n\r\n", "HTTP/1.1 401"},
        {post + "Authorization: " + bridge->token() + "\r\nContent-Length: 2\r\n\r\n", "HTTP/1.1 401"},
        {post + token + "Origin: http://evil.example\r\nContent-Length: " + big + "\r\n\r\n", "HTTP/1.1 403"},
        {post + token + "Origin: null\r\nContent-Length: 2\r\n\r\n", "HTTP/1.1 403"},
        {post + token + "Origin: " + bridge->url() + "\r\nOrigin: http://evil.example\r\n\r\n", "HTTP/1.1 400"},
        {post + token + "Content-Length: " + too_big + "\r\n\r\n", "HTTP/1.1 413"},
        {"GET /index.html HTTP/1.1\r\n" + host + "Content-Length: " + big + "\r\n\r\n", "HTTP/1.1 413"},
        {post + token + "Content-Length: 2\r\nContent-Length: 2" + smuggled, "HTTP/1.1 400"},
        {post + token + "Content-Length: 2\r\nContent-Length: 7" + smuggled, "HTTP/1.1 400"},
        {post + token + "Content-Length: 2, 2" + smuggled, "HTTP/1.1 400"},
        {post + token + "Content-Length: +2" + smuggled, "HTTP/1.1 400"},
        {post + token + "Content-Length: 2\r\nTransfer-Encoding: chunked" + smuggled, "HTTP/1.1 400"},
        {post + token + "Transfer-Encoding: chunked\r\nContent-Length: 2" + smuggled, "HTTP/1.1 400"},
        {post + token + "Transfer-Encoding: chunked\r\n\r\n", "HTTP/1.1 411"},
        {post + token + "Content-Length : 2" + smuggled, "HTTP/1.1 400"},
        {post + token + "Expect: something\r\nContent-Length: 2\r\n\r\n", "HTTP/1.1 417"},
        {post + token + "X-Filler: " + std::string(BridgeServer::kMaxHeadBytes + 1, 'x') + "\r\n\r\n", "HTTP/1.1 431"},
        {"GET / HTTP/1.1\r\nHost: evil.example:" + std::to_string(bridge->port()) + "\r\n\r\n", "HTTP/1.1 403"},
        {"GET / HTTP/1.0\r\n\r\n", "HTTP/1.1 403"},
        {post + host + token + "Content-Length: 2\r\n\r\n", "HTTP/1.1 400"},
        {post + token + "X-Filler: " + std::string(4 * BridgeServer::kMaxHeadBytes, 'x') + "\r\n\r\n", "HTTP/1.1 431"},
        {post + "X-Filler: " + std::string(4 * BridgeServer::kMaxHeadBytes, 'x'), "HTTP/1.1 431"},
    };
    for (const auto& c : cases) {
        RawClient client(bridge->port());
        ASSERT_TRUE(client.send(c.request));
        // A server that waited for an announced body would run past the 1.5 seconds status_line()
        // allows, and the text compared would be empty.
        EXPECT_EQ(client.status_line().substr(0, 12), c.status) << c.request.substr(0, 300);
        EXPECT_TRUE(client.closed_by_peer()) << c.request.substr(0, 300);
    }

    // A client that asks first gets its go-ahead, then its answer.
    RawClient client(bridge->port());
    ASSERT_TRUE(client.send(post + token +
                            "Content-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: 8\r\n\r\n"));
    EXPECT_EQ(client.status_line(), "HTTP/1.1 100 Continue");
    // The seven characters of the object and one space make up the 8 bytes announced. The space is
    // plain JSON whitespace and does not come back in the echo.
    ASSERT_TRUE(client.send(R"({"a":1})" " "));
    const std::string reply = client.read_until(
        [](const std::string& r) { return r.find(R"({"a":1})") != std::string::npos; }, std::chrono::seconds(2));
    // Searched for in the whole text, because the buffer still begins with the interim "100
    // Continue" and status_line() would give that again.
    EXPECT_NE(reply.find("HTTP/1.1 200 OK"), std::string::npos) << reply;
    // An accepted request leaves its connection open, unlike the refusals above. The wait is short
    // because here it is expected to run out.
    EXPECT_FALSE(client.closed_by_peer(std::chrono::milliseconds(100)));
}

std::size_t resident_bytes() {
    // Linux gives the figure in kB after the six characters "VmRSS:". std::stoul skips the blanks
    // and stops at the unit, so "VmRSS:   2048 kB" becomes 2048 * 1024 = 2097152 bytes. Without
    // such a line the result is 0.
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6)) * 1024;
    return 0;
}

// Clients that go on sending the bodies of refused requests: the server reads
// none of it into memory.
TEST(BridgeServer, RefusedBodiesAreNeverRead) {
    auto bridge = echo_bridge();
    ASSERT_TRUE(bridge);
    const std::size_t before = resident_bytes();
    // Up to 128 chunks for each of the 24 clients make 192 MiB in all, far above the 16 MiB of
    // growth allowed below, so bodies kept in memory would show.
    const std::string chunk(64 * 1024, '[');
    std::size_t sent = 0;
    for (int i = 0; i < 24; ++i) {
        RawClient client(bridge->port());
        ASSERT_TRUE(client.send("POST /ipc/echo HTTP/1.1\r\n" + host_line(bridge->port()) + "Content-Length: " +
                                std::to_string(BridgeServer::kMaxCommandBodyBytes) + "\r\n\r\n"));
        // Until the refusal closes the connection, or 8 MiB have gone.
        for (int k = 0; k < 128 && client.send(chunk); ++k) sent += chunk.size();
        // No token was sent, hence 401. The answer has to reach a client that was still sending
        // when it was refused.
        EXPECT_EQ(client.status_line().substr(0, 12), "HTTP/1.1 401");
    }
    const std::size_t grown = resident_bytes() - std::min(before, resident_bytes());
    EXPECT_LT(grown, 16u * 1024 * 1024) << "sent " << sent << " bytes of refused bodies";
}

// Requests written back to back on one connection, the first answered late
// from another thread: every one is answered, in the order sent.
TEST(BridgeServer, PipelinedRequestsAreAnsweredInOrder) {
    auto bridge = echo_bridge();
    ASSERT_TRUE(bridge);
    const auto post = [&](std::string_view command, std::string_view body) {
        return "POST /ipc/" + std::string(command) + " HTTP/1.1\r\n" + host_line(bridge->port()) + "Authorization: Bearer " +
               bridge->token() + "\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
    };
    RawClient client(bridge->port());
    // All four requests leave in one write. The second could be answered long before the first,
    // which takes 150 ms, so the bridge has to hold its reply back. The third is a 404 in the
    // middle and must not close the connection, or the fourth would get no answer.
    ASSERT_TRUE(client.send(post("slow", R"({"n":1})") + post("echo", R"({"n":2})") +
                            "GET /missing HTTP/1.1\r\n" + host_line(bridge->port()) + "\r\n" + post("echo", R"({"n":3})")));
    const std::string got = client.read_until(
        [](const std::string& r) { return r.find(R"({"n":3})") != std::string::npos; }, std::chrono::seconds(5));
    std::size_t at = 0;
    for (const char* marker : {R"({"n":1})", R"({"n":2})", R"("not found")", R"({"n":3})"}) {
        // Each search starts where the previous marker was found, so a reply that came too early
        // is not found and the test fails.
        const std::size_t found = got.find(marker, at);
        ASSERT_NE(found, std::string::npos) << marker << " in order in " << got;
        at = found;
    }
    std::size_t replies = 0;
    // Counts the status lines, to show that each request got one response and no further one
    // slipped in.
    for (std::size_t p = got.find("HTTP/1.1 "); p != std::string::npos; p = got.find("HTTP/1.1 ", p + 1)) ++replies;
    EXPECT_EQ(replies, 4u) << got;
}

// A 2 MiB deeply nested JSON body takes a while to read; small calls on
// another connection are answered meanwhile as quickly as before it came.
TEST(BridgeServer, ALargeBodyDelaysOnlyItself) {
    auto bridge = echo_bridge();
    ASSERT_TRUE(bridge);
    httplib::Client small(bridge->url());
    small.set_read_timeout(10, 0);
    const httplib::Headers auth = {{"Authorization", "Bearer " + bridge->token()}};
    const auto call = [&] {
        const auto start = std::chrono::steady_clock::now();
        auto res = small.Post("/ipc/echo", auth, R"({"small":true})", "application/json");
        EXPECT_TRUE(res && res->status == 200);
        return std::chrono::steady_clock::now() - start;
    };
    std::chrono::steady_clock::duration usual{};
    // The slowest of ten calls is taken as usual, not the average, so that ordinary variation is
    // already in the figure the later calls are held against.
    for (int i = 0; i < 10; ++i) usual = std::max(usual, call());

    // Opening and closing brackets together make a quarter of the largest body allowed, and the
    // nesting is as deep as half the body's length in bytes.
    const std::size_t depth = BridgeServer::kMaxCommandBodyBytes / 8;
    const std::string body = std::string(depth, '[') + std::string(depth, ']');
    RawClient large(bridge->port());
    std::atomic<bool> answered{false};
    auto reader = std::async(std::launch::async, [&] {
        // Sent to "drop" so that the answer is a bare null; an echo would add the cost of writing
        // the whole body back.
        EXPECT_TRUE(large.send("POST /ipc/drop HTTP/1.1\r\n" + host_line(bridge->port()) + "Authorization: Bearer " +
                               bridge->token() + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                               body));
        const std::string reply = large.read_until(
            [](const std::string& r) { return r.find("\r\nnull") != std::string::npos; }, std::chrono::seconds(60));
        // Set even when the 60 seconds ran out, so that the loop below ends in either case and the
        // check of the reply reports the failure.
        answered = true;
        return reply;
    });
    int during = 0;
    std::chrono::steady_clock::duration slowest{};
    while (!answered) {
        const auto took = call();
        // A call during which the large body was answered overlapped it only in part and is left
        // out of the figures.
        if (answered) break;
        slowest = std::max(slowest, took);
        ++during;
    }
    EXPECT_EQ(reader.get().substr(0, 12), "HTTP/1.1 200");
    EXPECT_GE(during, 3) << "the large body was read too quickly to show anything";
    using std::chrono::milliseconds;
    // Read where it arrives, the body held everyone up for a second or more;
    // the margin is for a machine busy with other work.
    EXPECT_LT(slowest, usual + milliseconds(300))
        << "usual " << std::chrono::duration_cast<milliseconds>(usual).count() << " ms, slowest "
        << std::chrono::duration_cast<milliseconds>(slowest).count() << " ms";
}

// Every thread made from here on runs on the one core this thread is on
// now, until the object goes.
class OnOneCore : testing::NoCopy {
public:
    OnOneCore() {
        const int cpu = sched_getcpu();
        if (cpu < 0) return;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(static_cast<std::size_t>(cpu), &one);
        // The old set of cores is read before it is replaced, and pinned_ becomes true only if
        // both steps worked, so the destructor never applies a set that was not saved. New threads
        // inherit the core from the thread that creates them.
        pinned_ = sched_getaffinity(0, sizeof before_, &before_) == 0 && sched_setaffinity(0, sizeof one, &one) == 0;
    }
    // Restores the calling thread only, so the object must go on the thread that made it; threads
    // created meanwhile stay on the one core.
    ~OnOneCore() {
        if (pinned_) sched_setaffinity(0, sizeof before_, &before_);
    }
    bool pinned() const { return pinned_; }

private:
    cpu_set_t before_{};
    bool pinned_ = false;
};

// The processor time this thread has had: what it did itself, whatever else
// ran on its core meanwhile.
std::chrono::nanoseconds own_cpu_time() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// Arguments that take a while to free: many small allocations.
CommandPayload costly_to_free() {
    nlohmann::json list = nlohmann::json::array();
    // Each element is an object with its own two entries and a separately stored text, so freeing
    // the list takes tens of thousands of small steps and its cost can be measured.
    for (int i = 0; i < 20'000; ++i) list.push_back({{"app", "editor"}, {"at", i}});
    return list;
}

// The main loop gives a large request's arguments to release(): they are
// freed on the bridge's thread whichever of the two threads runs first, never
// on the caller's. On one core the freeing thread often runs first.
TEST(BridgeServer, ReleasedArgumentsAreNeverFreedByTheCaller) {
    const OnOneCore core;  // before the bridge, so that its threads share the core
    ASSERT_TRUE(core.pinned());
    auto bridge = echo_bridge();
    ASSERT_TRUE(bridge);
    // The first large body brings the freeing thread.
    const std::size_t depth = BridgeServer::kInlineParseBytes;
    RawClient large(bridge->port());
    ASSERT_TRUE(large.send("POST /ipc/drop HTTP/1.1\r\n" + host_line(bridge->port()) + "Authorization: Bearer " +
                           bridge->token() + "\r\nContent-Length: " + std::to_string(2 * depth) + "\r\n\r\n" +
                           std::string(depth, '[') + std::string(depth, ']')));
    // The answer is awaited before anything is measured, so that reading this body does not mix
    // with the rounds below.
    ASSERT_EQ(large.status_line(std::chrono::seconds(30)), "HTTP/1.1 200 OK");

    // What freeing such arguments costs the thread that does it.
    auto freeing = std::chrono::nanoseconds::max();
    for (int i = 0; i < 3; ++i) {
        CommandPayload payload = costly_to_free();
        const auto start = own_cpu_time();
        { const CommandPayload gone = std::move(payload); }
        // The smallest of three measurements is kept, which makes the limit derived from it the
        // strictest.
        freeing = std::min(freeing, own_cpu_time() - start);
    }
    using std::chrono::microseconds;
    for (int round = 0; round < 20; ++round) {
        CommandPayload payload = costly_to_free();
        const auto start = own_cpu_time();
        bridge->release(std::move(payload));
        const auto spent = own_cpu_time() - start;
        // If freeing takes 4 ms, release() may use less than 1 ms of the caller's own time. A
        // caller that freed the list itself would use about the full 4 ms. Twenty rounds give the
        // two threads many chances to run in either order.
        EXPECT_LT(spent, freeing / 4) << "round " << round << ": release() took "
                                      << std::chrono::duration_cast<microseconds>(spent).count()
                                      << " µs of the caller's time, freeing takes "
                                      << std::chrono::duration_cast<microseconds>(freeing).count() << " µs";
    }
}

TEST(BridgeServer, SlowClientsDoNotHoldUpOthersAndRunOutOfTime) {
    BridgeOptions options;
    // Six times the interval between two header lines, so a deadline that started anew with each
    // line would never be reached.
    options.request_deadline = std::chrono::milliseconds(1500);
    auto bridge = echo_bridge(options);
    ASSERT_TRUE(bridge);

    // 50 clients that send one header line every 250 ms and never finish.
    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < 50; ++i) {
        slow.push_back(std::make_unique<RawClient>(bridge->port()));
        ASSERT_TRUE(slow.back()->connected());
        ASSERT_TRUE(slow.back()->send("POST /ipc/echo HTTP/1.1\r\n"));
    }
    std::atomic<bool> trickling{true};
    std::thread trickle([&] {
        for (int line = 0; trickling.load(); ++line) {
            // The result is ignored, as sending fails once the bridge has closed a client. The
            // main thread may read from the same clients meanwhile, because send() uses only the
            // descriptor and leaves the receive buffer alone.
            for (auto& client : slow) (void)client->send("X-Line-" + std::to_string(line) + ": 1\r\n");
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    });

    // Meanwhile every real request is answered at once.
    httplib::Client c(bridge->url());
    // A request held up for more than a second counts as unanswered. The pauses between the twenty
    // calls add up to 500 ms, so when answers are quick the slow clients are all still within
    // their 1.5 seconds.
    c.set_read_timeout(1, 0);
    const httplib::Headers auth = {{"Authorization", "Bearer " + bridge->token()}};
    int answered = 0;
    for (int i = 0; i < 20; ++i) {
        auto res = c.Post("/ipc/echo", auth, R"({"i":)" + std::to_string(i) + "}", "application/json");
        if (res && res->status == 200) ++answered;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_EQ(answered, 20);

    // Past the deadline the slow ones are told so and closed, although they still send.
    for (auto& client : slow) {
        EXPECT_EQ(client->status_line(std::chrono::milliseconds(3000)).substr(0, 12), "HTTP/1.1 408");
        EXPECT_TRUE(client->closed_by_peer());
    }
    // Stopped only now, so that the clients were still sending when they were cut off. The thread
    // must be joined before the list it walks through is destroyed.
    trickling.store(false);
    trickle.join();
}

// More idle connections than the bridge holds: the ones idle longest make
// room, and a real client is still answered.
TEST(BridgeServer, IdleConnectionsMakeRoomForNewOnes) {
    auto bridge = echo_bridge();
    ASSERT_TRUE(bridge);
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 300; ++i) {
        idle.push_back(std::make_unique<RawClient>(bridge->port()));
        ASSERT_TRUE(idle.back()->connected());
    }
    // The first one opened has been idle longest, so it is the one expected to be closed. The
    // others stay in the list, which keeps their sockets open on this side.
    EXPECT_TRUE(idle.front()->closed_by_peer());
    httplib::Client c(bridge->url());
    c.set_read_timeout(5, 0);
    auto res = c.Post("/ipc/echo", {{"Authorization", "Bearer " + bridge->token()}}, "{}", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
}

int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the address is 0, which lets the kernel choose one; getsockname() then tells
    // which. The socket never listens, and the number is that of a port free at the time of the
    // call.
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
    // The second application has its own environment, so the port is the only thing the two share
    // and the only reason left to fail. The failure comes back as the build's error, before any
    // main loop runs.
    auto failed = testing::headless_builder(other, options, true).build(testing::test_context());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "command bridge: cannot listen on 127.0.0.1:" + std::to_string(*options.bridge_port));
}

}  // namespace
}  // namespace kelvara
