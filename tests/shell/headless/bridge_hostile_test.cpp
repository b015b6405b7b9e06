// Local clients that try to take the bridge's connections, its memory or its
// main loop, each beside a caller like the page (one kept-alive connection, a
// command every 200 ms, with the token): the page is answered throughout, and
// what the clients made the program hold is given back once they have gone.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "commands/dispatcher.h"
#include "config/page_files.h"
#include "shell/headless/bridge_server.h"
#include "shell/shell_test_env.h"
#include "support/allocator_policy.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace kelvara {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::headless;
using testing::ShellEnv;

// What the program holds: resident memory, or under a sanitizer (whose
// allocator keeps freed memory back on purpose) the bytes allocated.
std::size_t held_bytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6)) * 1024;
    return 0;
#endif
}

using std::chrono::milliseconds;

// How a request of a hostile client ended, as its failure message tells it.
struct Answer {
    int status = 0;  // 0: none came
    milliseconds waited{};
    bool closed = false;  // the peer closed the connection
};

std::ostream& operator<<(std::ostream& out, const Answer& a) {
    return out << (a.status ? "status " + std::to_string(a.status) : std::string("no answer")) << " after "
               << a.waited.count() << " ms" << (a.closed ? ", closed by the peer" : "");
}

// A socket of a hostile client; closed with the object.
struct Sock {
    int fd = -1;
    // `narrow`: a small receive buffer and segment size, set before
    // connecting, so that the bridge's socket takes little of a reply at a time.
    explicit Sock(int port, bool narrow = false) : fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (narrow) {
            const int buffer = 2048, segment = 128;
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
            setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~Sock() {
        if (fd >= 0) close(fd);
    }
    Sock(const Sock&) = delete;
    Sock& operator=(const Sock&) = delete;

    bool send(std::string_view bytes) const {
        return fd >= 0 && ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0;
    }
    // Whatever has come (up to 64 KiB); "" with `gone` set once the peer has closed.
    std::string take(bool& gone) const {
        char buffer[65536];
        const ssize_t n = fd >= 0 ? recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) : 0;
        gone = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    }
    // Waits for the head of a response, for at most `within`.
    Answer status(Clock::duration within) const {
        std::string got;
        Answer answer;
        const auto start = Clock::now();
        while (got.find("\r\n") == std::string::npos && Clock::now() < start + within) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            got += take(answer.closed);
            if (answer.closed) break;
        }
        answer.waited = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
        if (got.starts_with("HTTP/1.1 ") && got.size() >= 12) answer.status = std::stoi(got.substr(9, 3));
        return answer;
    }
};

struct Target {
    int port = 0;
    std::string token;
    std::string host;    // "Host: 127.0.0.1:{port}\r\n"
    std::string script;  // the page's largest file
    // How long a large body may take to be answered: its sender may wait
    // behind all the others being read. Set from what reading one costs here.
    Clock::duration large_body_wait = std::chrono::seconds(60);
};

// One attack under way: told when to stop, it tells what of it has come to an
// end (answered, refused or cut off), so that the page is seen to be called
// meanwhile. Once stopped it ends what it has begun.
struct AttackRun {
    std::atomic<bool> stop{false};
    std::atomic<int> ended{0};
    void end_one() { ++ended; }
};

using Attack = std::function<void(const Target&, AttackRun&)>;

void pause_while(const std::atomic<bool>& stop, milliseconds period) {
    for (auto until = Clock::now() + period; !stop && Clock::now() < until;) std::this_thread::sleep_for(10ms);
}

// 300 clients that send a request head one line every 250 ms and connect
// again whenever they are answered (408) or cut off.
void slow_heads(const Target& t, AttackRun& run) {
    const std::atomic<bool>& stop = run.stop;
    const auto open = [&] {
        auto s = std::make_unique<Sock>(t.port);
        (void)s->send("POST /ipc/get_tracking_status HTTP/1.1\r\n" + t.host);
        return s;
    };
    std::vector<std::unique_ptr<Sock>> clients;
    for (int i = 0; i < 300 && !stop; ++i) clients.push_back(open());
    for (int line = 0; !stop; ++line) {
        for (auto& client : clients) {
            bool gone = false;
            const std::string got = client->take(gone);
            if (gone || !got.empty() || !client->send("X-Line-" + std::to_string(line) + ": 1\r\n")) {
                run.end_one();
                client = open();
            }
        }
        pause_while(stop, 250ms);
    }
}

// Waves of 300 clients that ask for the page's largest file with a small
// receive buffer and never read it.
void fetches_never_read(const Target& t, AttackRun& run) {
    const std::string request = "GET " + t.script + " HTTP/1.1\r\n" + t.host + "\r\n";
    while (!run.stop) {
        std::vector<std::unique_ptr<Sock>> wave;
        for (int i = 0; i < 300 && !run.stop; ++i) {
            wave.push_back(std::make_unique<Sock>(t.port, true));
            (void)wave.back()->send(request);
        }
        pause_while(run.stop, 1500ms);
        for (std::size_t i = 0; i < wave.size(); ++i) run.end_one();
    }
}

// Tabs that open their event stream and close at once, again and again.
void departed_event_streams(const Target& t, AttackRun& run) {
    const std::string request = "GET /events?token=" + t.token + " HTTP/1.1\r\n" + t.host + "\r\n";
    while (!run.stop) {
        std::vector<std::unique_ptr<Sock>> tabs;
        for (int i = 0; i < 8; ++i) {
            tabs.push_back(std::make_unique<Sock>(t.port));
            (void)tabs.back()->send(request);
        }
        for (auto& tab : tabs)
            if (tab->status(1s).status) run.end_one();
        pause_while(run.stop, 50ms);
    }
}

// A page of another site whose name points at 127.0.0.1, asking as fast as it is answered.
void foreign_host(const Target& t, AttackRun& run) {
    const std::string host = "Host: evil.example:" + std::to_string(t.port) + "\r\n";
    while (!run.stop) {
        Sock client(t.port);
        (void)client.send("GET " + t.script + " HTTP/1.1\r\n" + host + "\r\n");
        const Answer answer = client.status(2s);
        EXPECT_EQ(answer.status, 403) << answer;
        run.end_one();
    }
}

// A caller with the token that sends 8 MiB to a command that takes no arguments.
void large_bodies_to_a_command_that_takes_none(const Target& t, AttackRun& run) {
    const std::string chunk(64 * 1024, '[');
    std::vector<std::thread> senders;
    for (int k = 0; k < 4; ++k)
        senders.emplace_back([&] {
            while (!run.stop) {
                Sock client(t.port);
                (void)client.send("POST /ipc/get_tracking_status HTTP/1.1\r\n" + t.host + "Authorization: Bearer " +
                                  t.token + "\r\nContent-Length: " + std::to_string(8 * 1024 * 1024) + "\r\n\r\n");
                for (int i = 0; i < 128 && client.send(chunk); ++i) {
                }
                const Answer answer = client.status(2s);
                EXPECT_EQ(answer.status, 413) << answer;
                run.end_one();
            }
        });
    for (auto& sender : senders) sender.join();
}

// Deeply nested arguments of 1 MiB to a command that takes a list: read as
// JSON they cost many times their size.
Answer send_nested_arguments(const Target& t) {
    const std::size_t depth = 512 * 1024;
    const std::string body = "{\"blocklist\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
    const std::string request = "POST /ipc/save_focus_blocklist_cmd HTTP/1.1\r\n" + t.host + "Authorization: Bearer " +
                                t.token + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    Sock client(t.port);
    for (std::size_t at = 0; at < request.size();) {
        const ssize_t n = ::send(client.fd, request.data() + at, request.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
    }
    return client.status(t.large_body_wait);
}

// Several callers with the token that send such arguments all at once.
void large_bodies_at_once(const Target& t, AttackRun& run) {
    std::vector<std::thread> senders;
    for (int k = 0; k < 6; ++k)
        senders.emplace_back([&] {
            while (!run.stop) {
                // Not rules; beyond a few at once, refused from the head. On a
                // busy machine a body that does not arrive whole within the
                // request deadline is cut off at it, as any slow request is.
                const Answer answer = send_nested_arguments(t);
                EXPECT_TRUE(answer.status == 400 || answer.status == 503 || answer.status == 408) << answer;
                // Only a body read to its end is what this attack is about.
                if (answer.status == 400) run.end_one();
            }
        });
    for (auto& sender : senders) sender.join();
}

// A build without the page still has a script this large to serve: stored
// as Brotli's uncompressed blocks, which any decoder reads.
PageFiles page_with_a_large_script() {
    static const std::string text = [] {
        std::string script;
        while (script.size() < 320 * 1024) script += "console.log(" + std::to_string(script.size()) + ");\n";
        return script;
    }();
    static const std::vector<unsigned char> stored = [] {
        std::vector<unsigned char> out;
        std::uint32_t bits = 0;
        int count = 0;
        const auto put = [&](std::uint32_t value, int n) {
            bits |= value << count;
            for (count += n; count >= 8; count -= 8, bits >>= 8) out.push_back(static_cast<unsigned char>(bits));
        };
        const auto flush = [&] {
            if (count > 0) out.push_back(static_cast<unsigned char>(bits));
            bits = 0, count = 0;
        };
        put(0, 1);  // a window of 64 KiB
        for (std::size_t at = 0; at < text.size(); at += 65536) {
            const std::size_t n = std::min<std::size_t>(65536, text.size() - at);
            // Not last, four nibbles of length, uncompressed; then the bytes from a byte boundary.
            put(0, 1), put(0, 2), put(static_cast<std::uint32_t>(n - 1), 16), put(1, 1);
            flush();
            out.insert(out.end(), text.begin() + static_cast<std::ptrdiff_t>(at),
                       text.begin() + static_cast<std::ptrdiff_t>(at + n));
        }
        put(3, 2);  // last, and empty
        flush();
        return out;
    }();
    static const PageFile files[] = {{"/assets/large.js", "text/javascript", stored, text.size()}};
    return PageFiles{files, {}, {}};
}

class Bridge : public ::testing::Test {
protected:
    void SetUp() override {
        // The program's, set at its entry: large bodies go back to the system.
        set_allocator_policy();
        AppContext context = build_app_context(embedded_page_files());
        if (context.page_files.files.empty()) context = build_app_context(page_with_a_large_script());
        std::size_t largest = 0;
        for (const PageFile& file : context.page_files.files)
            if (file.size > largest) largest = file.size, target_.script = std::string(file.path);
        HeadlessOptions options;
        // Short, so that clients cut off at it are gone in a second.
        options.bridge_request_deadline = 1s;
        auto built = testing::headless_builder(env_, options, true)
                         .command_body_limit(command_body_limit)
                         .invoke_handler([](App&, CommandCall& call) {
                             if (call.command == "get_tracking_status") return call.reply.resolve(true);
                             if (call.command == "save_focus_blocklist_cmd") return call.reply.reject("not rules");
                             return false;
                         })
                         .build(std::move(context));
        ASSERT_TRUE(built) << built.error();
        app_ = std::move(built->app);
        const BridgeServer* bridge = headless(*app_).bridge();
        ASSERT_NE(bridge, nullptr);
        target_.port = bridge->port();
        target_.token = bridge->token();
        target_.host = "Host: 127.0.0.1:" + std::to_string(target_.port) + "\r\n";
        thread_ = std::thread([this] { (void)app_->run(nullptr); });
    }
    void TearDown() override {
        if (!thread_.joinable()) return;
        app_->request_exit(0);
        thread_.join();
    }

    ShellEnv env_;
    std::unique_ptr<App> app_;
    std::thread thread_;
    Target target_;
};

// The caller like the page: a command every 200 ms, each to be answered
// within 2 seconds.
class Page {
public:
    explicit Page(const Target& t) : client_("127.0.0.1", t.port), auth_{{"Authorization", "Bearer " + t.token}} {
        client_.set_keep_alive(true);
        client_.set_connection_timeout(2, 0);
        client_.set_read_timeout(2, 0);
    }
    void call() {
        const auto next = Clock::now() + 200ms;
        auto res = client_.Post("/ipc/get_tracking_status", auth_, "{}", "application/json");
        ++calls;
        if (res && res->status == 200 && res->body == "true") ++answered;
        std::this_thread::sleep_until(next);
    }
    int calls = 0;
    int answered = 0;

private:
    httplib::Client client_;
    httplib::Headers auth_;
};

TEST_F(Bridge, ThePageIsAnsweredBesideHostileClientsAndTheirMemoryIsGivenBack) {
    const struct {
        const char* name;
        Attack attack;
    } cases[] = {
        {"slow heads that reconnect", slow_heads},
        {"fetches never read", fetches_never_read},
        {"departed event streams", departed_event_streams},
        {"a foreign Host", foreign_host},
        {"large bodies to a command that takes none", large_bodies_to_a_command_that_takes_none},
        {"large bodies at once", large_bodies_at_once},
    };
    // Once ahead of the count: what is made on first use (the page's shared
    // answers, the body thread) is not what a client leaves behind. Reading
    // one large body alone, first use and all, gives its cost in this build
    // on this machine as loaded as it is: the most a sender waits is behind
    // every other large body at once, with room for the machine to be busier.
    const Answer first = send_nested_arguments(target_);
    ASSERT_EQ(first.status, 400) << first;
    target_.large_body_wait = std::max<Clock::duration>(30s, 4 * static_cast<int>(BridgeServer::kMaxLargeBodies) * first.waited);
    {
        Sock warm(target_.port);
        (void)warm.send("GET " + target_.script + " HTTP/1.1\r\n" + target_.host + "\r\n");
        const Answer page = warm.status(5s);
        ASSERT_EQ(page.status, 200) << target_.script << ": " << page;
    }
    {
        Page page(target_);
        for (int i = 0; i < 3; ++i) page.call();
        ASSERT_EQ(page.answered, 3);
    }

    for (const auto& c : cases) {
        const std::size_t before = held_bytes();
        AttackRun run;
        std::atomic<bool> over{false};
        std::thread attacker([&] {
            c.attack(target_, run);
            over = true;
        });
        std::this_thread::sleep_for(500ms);  // under way before the page calls
        // The page is called until the attack has ended what it began, and at
        // least until some of it has come to an end meanwhile.
        constexpr int kCalls = 20;
        Page page(target_);
        const int ended_before = run.ended;
        const auto start = Clock::now();
        while (!over) {
            if (page.calls >= kCalls && (run.ended > ended_before || Clock::now() > start + target_.large_body_wait))
                run.stop = true;
            page.call();
        }
        attacker.join();
        EXPECT_GT(run.ended, ended_before) << c.name << ": none of the attack came to an end while the page was called";
        EXPECT_GE(page.answered * 100, page.calls * 95)
            << c.name << ": " << page.answered << " of " << page.calls << " answered";

        // What they held goes with them: cut off at their deadline or closed,
        // and every large body is read and answered by now; its arguments may
        // still be being freed.
        constexpr std::size_t kSlack = 16 * 1024 * 1024;
        std::size_t after = held_bytes();
        const auto wait = std::max<Clock::duration>(10s, target_.large_body_wait);
        for (auto until = Clock::now() + wait; after > before + kSlack && Clock::now() < until; after = held_bytes())
            std::this_thread::sleep_for(100ms);
        EXPECT_LE(after, before + kSlack) << c.name << ": " << before / 1024 << " KiB before, " << after / 1024
                                          << " KiB after";
    }
}

}  // namespace
}  // namespace kelvara
