// A command's round trip over a kept-alive loopback connection to the headless
// shell's bridge (through a main loop on its own thread, as in the program,
// and answered at once on the bridge's thread), beside the same exchange with
// a trivial loopback HTTP server that answers from the thread that reads: the
// floor that the bridge is held to (3x).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "shell/headless/bridge_server.h"
#include "shell/headless/main_loop.h"

namespace {

using namespace kelvara;

int connect_to(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    const int yes = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    return fd;
}

// Reads one response (or request) with a Content-Length body from `buffer` +
// the socket; false when the peer has gone.
bool read_message(int fd, std::string& buffer) {
    char chunk[4096];
    while (true) {
        const std::size_t end = buffer.find("\r\n\r\n");
        if (end != std::string::npos) {
            std::size_t length = 0;
            const std::size_t at = buffer.find("Content-Length: ");
            if (at != std::string::npos && at < end) length = std::strtoul(buffer.c_str() + at + 16, nullptr, 10);
            if (buffer.size() >= end + 4 + length) {
                buffer.erase(0, end + 4 + length);
                return true;
            }
        }
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

void round_trips(benchmark::State& state, int port, const std::string& token) {
    const int fd = connect_to(port);
    const std::string body = R"({"limit":5})";
    const std::string request = "POST /ipc/get_recent_entries HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nAuthorization: Bearer " +
                                token + "\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    std::string buffer;
    for (auto _ : state) {
        if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()) ||
            !read_message(fd, buffer)) {
            state.SkipWithError("the connection failed");
            break;
        }
    }
    close(fd);
}

// Reads each request on the accepting thread and answers it at once.
class TrivialServer {
public:
    TrivialServer() {
        listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_fd_, 4) != 0)
            std::abort();
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &length);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] {
            const int fd = accept(listen_fd_, nullptr, nullptr);
            if (fd < 0) return;
            const int yes = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
            static constexpr std::string_view kReply =
                "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n[]";
            std::string buffer;
            while (read_message(fd, buffer))
                if (send(fd, kReply.data(), kReply.size(), MSG_NOSIGNAL) < 0) break;
            close(fd);
        });
    }
    ~TrivialServer() {
        shutdown(listen_fd_, SHUT_RDWR);
        thread_.join();
        close(listen_fd_);
    }
    int port() const { return port_; }

private:
    int listen_fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

void BM_TrivialServerRoundTrip(benchmark::State& state) {
    TrivialServer server;
    round_trips(state, server.port(), "-");
}
BENCHMARK(BM_TrivialServerRoundTrip)->UseRealTime();

void BM_BridgeCommandRoundTrip(benchmark::State& state) {
    MainLoop loop;
    auto bridge = BridgeServer::start({}, [&loop](std::string, CommandPayload, CommandReply reply, bool) {
        auto pending = std::make_shared<CommandReply>(std::move(reply));
        loop.post([pending] { pending->resolve_json_text("[]"); });
    });
    if (!bridge) {
        state.SkipWithError(bridge.error().c_str());
        return;
    }
    std::thread main_thread([&loop] { loop.run(); });
    round_trips(state, (*bridge)->port(), (*bridge)->token());
    (*bridge)->stop();
    loop.quit(0);
    main_thread.join();
}
BENCHMARK(BM_BridgeCommandRoundTrip)->UseRealTime();

// The bridge alone: the command answered on the bridge's own thread, without
// the hand-over to the main loop.
void BM_BridgeRoundTripAnsweredAtOnce(benchmark::State& state) {
    auto bridge = BridgeServer::start(
        {}, [](std::string, CommandPayload, CommandReply reply, bool) { reply.resolve_json_text("[]"); });
    if (!bridge) {
        state.SkipWithError(bridge.error().c_str());
        return;
    }
    round_trips(state, (*bridge)->port(), (*bridge)->token());
}
BENCHMARK(BM_BridgeRoundTripAnsweredAtOnce)->UseRealTime();

}  // namespace
