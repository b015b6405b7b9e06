#include "shell/headless/bridge_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "shell/headless/http_head.h"
#include "support/files.h"
#include "support/log.h"

namespace kelvara {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string json_text(std::string_view text) {
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<std::string> random_token() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return unexpected("cannot draw the bridge token");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        token.push_back(kHex[b >> 4]);
        token.push_back(kHex[b & 0xF]);
    }
    return token;
}

// Written beside the target and renamed over it, created 0600 from the start.
Result<void> write_private_file(const fs::path& path, const std::string& content) {
    const fs::path tmp = path.string() + ".tmp";
    unlink(tmp.c_str());
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return unexpected("cannot write " + tmp.string() + ": " + std::strerror(errno));
    std::string_view rest = content;
    while (!rest.empty()) {
        const ssize_t n = write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int err = errno;
            close(fd);
            unlink(tmp.c_str());
            return unexpected("cannot write " + tmp.string() + ": " + std::strerror(err));
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    close(fd);
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        unlink(tmp.c_str());
        return unexpected("cannot write " + path.string() + ": " + std::strerror(err));
    }
    return {};
}

// One server-sent event; a payload with line breaks becomes several data lines.
std::string sse_frame(std::string_view event, std::string_view payload) {
    std::string frame = "event: ";
    for (char c : event)
        if (c != '\r' && c != '\n') frame.push_back(c);
    frame += '\n';
    std::size_t start = 0;
    while (true) {
        const std::size_t nl = payload.find('\n', start);
        frame += "data: ";
        frame += payload.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        frame += '\n';
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    frame += '\n';
    return frame;
}

// One piece of a chunked body.
std::string chunk(std::string_view data) {
    char size[20];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    std::string out = size;
    out += data;
    out += "\r\n";
    return out;
}

using Headers = std::vector<std::pair<std::string, std::string>>;

std::string response_text(int status, const Headers& headers, std::string_view body, bool close,
                          bool head_only = false) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(http_reason(status)) + "\r\n";
    for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (close) out += "Connection: close\r\n";
    out += "\r\n";
    if (!head_only) out += body;
    return out;
}

std::string json_response(int status, std::string_view json, bool close) {
    return response_text(status, {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}}, json, close);
}

}  // namespace

// What other threads hand to the bridge's thread: command replies, events and
// the stop. The replies of commands hold it, so it outlives the bridge when a
// reply comes late.
struct BridgeServer::Mailbox {
    struct Reply {
        std::uint64_t connection;
        std::shared_ptr<const std::string> response;  // the whole response text
    };

    explicit Mailbox(int fd) : wake_fd(fd) {}
    ~Mailbox() { close(wake_fd); }

    void wake() const {
        const std::uint64_t one = 1;
        while (write(wake_fd, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
    void reply(Reply r, bool wake_now) {
        {
            std::lock_guard lock(mutex);
            replies.push_back(std::move(r));
        }
        if (wake_now) wake();
    }

    const int wake_fd;
    std::mutex mutex;
    std::vector<Reply> replies;
    std::vector<std::string> events;  // SSE frames
};

// The socket of a connection that waits for a command's reply, shared with the
// reply: the thread that replies writes the answer itself, which spares the
// client a hand-over to the bridge's thread. The bridge's thread closes the
// socket, and takes the reply over, only under the same lock.
struct BridgeServer::Wire {
    std::mutex mutex;
    int fd;
    std::size_t sent = 0;  // of the reply, what the replying thread wrote
};

// One client connection, owned by the bridge's thread.
struct BridgeServer::Connection {
    enum class State {
        Reading,    // a request's head or body, or idle between requests
        Waiting,    // for a command's reply
        Writing,    // a response
        Streaming,  // an event stream
        Lingering,  // after a refusal: the rest of the request is drained, then closed
    };
    int fd = -1;
    std::uint64_t id = 0;
    State state = State::Reading;
    std::string in;                     // read and not yet taken
    std::optional<HttpHead> head;       // while its body is read
    std::size_t head_bytes = 0;         // of `in`, the head and its blank line
    std::string out;                    // to be written
    std::size_t out_done = 0;
    bool close_after_write = false;
    bool keep_alive = true;
    bool stream = false;                // an event stream, counted in open_streams_
    bool unparsed = false;              // `in` may hold a request sent before the last reply went out
    std::shared_ptr<Wire> wire;         // while waiting for a reply
    Clock::time_point opened;
    Clock::time_point deadline;         // of the current state
    Clock::time_point last_write;       // event streams: for the heartbeat

    std::size_t pending_out() const { return out.size() - out_done; }
};

Result<std::unique_ptr<BridgeServer>> BridgeServer::start(BridgeOptions options, CommandSink sink) {
    std::unique_ptr<BridgeServer> bridge(new BridgeServer());
    bridge->options_ = std::move(options);
    bridge->sink_ = std::move(sink);
    auto token = random_token();
    if (!token) return forward_error(token);
    bridge->token_ = std::move(*token);

    const int wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd < 0) return unexpected(std::string("cannot make the bridge's wake-up: ") + std::strerror(errno));
    bridge->mailbox_ = std::make_shared<Mailbox>(wake_fd);

    const std::string where =
        bridge->options_.port ? "127.0.0.1:" + std::to_string(*bridge->options_.port) : std::string("127.0.0.1");
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return unexpected("cannot listen on " + where);
    bridge->listen_fd_ = fd;
    // No SO_REUSEPORT: under it a second program could bind the same port and
    // take half of the requests. A port in use must be an error instead.
    const int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(bridge->options_.port.value_or(0)));
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, SOMAXCONN) != 0)
        return unexpected("cannot listen on " + where);
    socklen_t length = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    bridge->port_ = ntohs(addr.sin_port);
    bridge->url_ = "http://127.0.0.1:" + std::to_string(bridge->port_);

    if (!bridge->options_.info_file.empty()) {
        const nlohmann::ordered_json info = {{"url", bridge->url_}, {"token", bridge->token_}};
        if (auto written = write_private_file(bridge->options_.info_file, info.dump() + "\n"); !written)
            return forward_error(written);
    }
    // Listening already: a connection made from now on waits in the backlog.
    bridge->thread_ = std::thread([b = bridge.get()] { b->serve(); });
    log_record(LogLevel::Info, "desktop_lib", "command bridge listening on " + bridge->url_);
    return bridge;
}

void BridgeServer::publish(std::string_view event, std::string_view payload_json) {
    {
        std::lock_guard lock(mailbox_->mutex);
        mailbox_->events.push_back(sse_frame(event, payload_json));
    }
    mailbox_->wake();
}

void BridgeServer::stop() {
    if (stopping_.exchange(true)) return;
    if (mailbox_) mailbox_->wake();
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) close(listen_fd_);
    listen_fd_ = -1;
    // Only our own file: never one that a newer bridge wrote.
    if (!options_.info_file.empty() && read_whole_file(options_.info_file.c_str()).find(token_) != std::string::npos)
        unlink(options_.info_file.c_str());
}

BridgeServer::~BridgeServer() { stop(); }

// ---------------------------------------------------------------------------
// The bridge's thread: every socket is non-blocking and watched by one poll, so
// a slow or silent client costs a slot in the poll set and never a thread.

void BridgeServer::serve() {
    std::map<std::uint64_t, Connection> connections;
    std::uint64_t next_id = 1;
    std::vector<pollfd> polled;
    std::vector<std::uint64_t> polled_ids;

    while (!stopping_.load()) {
        // Requests that came in one piece with an earlier one, which has been answered now.
        bool more_unparsed = false;
        for (auto& [id, c] : connections) {
            if (c.fd < 0 || !c.unparsed || c.state != Connection::State::Reading) continue;
            c.unparsed = false;
            advance(c);
            more_unparsed = more_unparsed || c.unparsed;
        }
        std::erase_if(connections, [](const auto& entry) { return entry.second.fd < 0; });

        const auto now = Clock::now();
        polled.clear();
        polled_ids.clear();
        polled.push_back({listen_fd_, POLLIN, 0});
        polled.push_back({mailbox_->wake_fd, POLLIN, 0});
        auto next_deadline = Clock::time_point::max();
        for (auto& [id, c] : connections) {
            short events = 0;
            switch (c.state) {
                case Connection::State::Reading:
                case Connection::State::Lingering: events = POLLIN; break;
                // The client's next request (or its close) also brings the reply's mail in.
                case Connection::State::Waiting: events = c.in.size() < kMaxHeadBytes ? POLLIN : 0; break;
                case Connection::State::Writing: events = POLLOUT; break;
                case Connection::State::Streaming: events = c.pending_out() ? POLLIN | POLLOUT : POLLIN; break;
            }
            polled.push_back({c.fd, events, 0});
            polled_ids.push_back(id);
            if (c.state != Connection::State::Waiting) next_deadline = std::min(next_deadline, c.deadline);
        }
        int timeout = -1;
        if (next_deadline != Clock::time_point::max()) {
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next_deadline - now).count();
            timeout = static_cast<int>(std::clamp<long long>(wait, 0, 60'000));
        }
        if (more_unparsed) timeout = 0;
        if (poll(polled.data(), polled.size(), timeout) < 0 && errno != EINTR) {
            log_record(LogLevel::Error, "desktop_lib", std::string("command bridge: poll failed: ") + std::strerror(errno));
            break;
        }
        if (stopping_.load()) break;

        // Mail first, woken for it or not: a reply may free a connection for
        // its next request.
        {
            std::uint64_t count = 0;
            if (polled[1].revents) (void)read(mailbox_->wake_fd, &count, sizeof count);
            std::vector<Mailbox::Reply> replies;
            std::vector<std::string> events;
            {
                std::lock_guard lock(mailbox_->mutex);
                replies.swap(mailbox_->replies);
                events.swap(mailbox_->events);
            }
            for (auto& reply : replies) {
                auto it = connections.find(reply.connection);
                if (it == connections.end() || it->second.state != Connection::State::Waiting) continue;
                Connection& c = it->second;
                std::size_t sent = 0;
                {
                    std::lock_guard lock(c.wire->mutex);
                    sent = c.wire->sent;
                    c.wire->fd = -1;
                }
                c.wire.reset();
                respond(c, *reply.response, sent);
            }
            for (const auto& frame : events) {
                const std::string piece = chunk(frame);
                for (auto& [id, c] : connections) {
                    if (c.state != Connection::State::Streaming) continue;
                    // A client that does not read is dropped rather than buffered without end.
                    if (c.pending_out() > kMaxStreamBacklog) {
                        shut(c);
                        continue;
                    }
                    c.out += piece;
                }
            }
        }

        for (std::size_t i = 2; i < polled.size(); ++i) {
            if (!polled[i].revents) continue;
            auto it = connections.find(polled_ids[i - 2]);
            if (it == connections.end()) continue;
            on_ready(it->second, polled[i].revents);
        }

        if (polled[0].revents) {
            while (true) {
                const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0) break;
                // Replies are small writes: without this each would wait for the
                // client's delayed acknowledgement of the one before.
                const int yes = 1;
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
                if (connections.size() >= kMaxConnections) {
                    // The client that has held a slot longest without a request
                    // in hand makes room for the new one.
                    auto oldest = connections.end();
                    for (auto it = connections.begin(); it != connections.end(); ++it)
                        if (it->second.state == Connection::State::Reading && !it->second.head &&
                            (oldest == connections.end() || it->second.opened < oldest->second.opened))
                            oldest = it;
                    if (oldest == connections.end()) {
                        close(fd);
                        continue;
                    }
                    shut(oldest->second);
                    connections.erase(oldest);
                }
                Connection c;
                c.fd = fd;
                c.id = next_id++;
                c.opened = Clock::now();
                c.deadline = c.opened + kIdleTimeout;
                connections.emplace(c.id, std::move(c));
            }
        }

        // Deadlines, then the connections that are done.
        const auto later = Clock::now();
        for (auto& [id, c] : connections) {
            if (c.fd < 0 || c.state == Connection::State::Waiting || later < c.deadline) continue;
            switch (c.state) {
                case Connection::State::Reading:
                    if (c.in.empty() && !c.head)
                        shut(c);  // idle too long
                    else
                        refuse(c, 408, "the request did not arrive in time");
                    break;
                case Connection::State::Streaming:
                    if (c.pending_out() == 0) {
                        c.out = chunk(":\n\n");  // a heartbeat finds a client that has gone
                        c.out_done = 0;
                        flush(c);
                    } else {
                        shut(c);
                    }
                    if (c.fd >= 0) c.deadline = Clock::now() + kHeartbeat;
                    break;
                default: shut(c); break;
            }
        }
        std::erase_if(connections, [](const auto& entry) { return entry.second.fd < 0; });
    }

    // The end: waiting commands learn it, streams end, everything closes.
    for (auto& [id, c] : connections) {
        if (c.fd < 0) continue;
        if (c.state == Connection::State::Waiting) {
            std::lock_guard lock(c.wire->mutex);
            c.wire->fd = -1;  // a reply that comes now writes nothing
            c.out = json_response(503, json_text("the program is ending"), true);
            c.out_done = 0;
        } else if (c.state == Connection::State::Streaming) {
            c.out.erase(0, c.out_done);
            c.out += "0\r\n\r\n";
            c.out_done = 0;
        }
        if (c.pending_out()) (void)::send(c.fd, c.out.data() + c.out_done, c.pending_out(), MSG_NOSIGNAL | MSG_DONTWAIT);
        shut(c);
    }
}

void BridgeServer::shut(Connection& c) {
    if (c.wire) {
        std::lock_guard lock(c.wire->mutex);
        c.wire->fd = -1;
    }
    c.wire.reset();
    if (c.fd >= 0) close(c.fd);
    c.fd = -1;
    if (c.stream) --open_streams_;
    c.stream = false;
}

void BridgeServer::on_ready(Connection& c, short revents) {
    if (c.fd < 0) return;
    if (revents & (POLLERR | POLLNVAL)) return shut(c);
    if ((revents & POLLHUP) && !(revents & POLLIN)) return shut(c);  // gone, with nothing left to read
    if (c.state == Connection::State::Writing || c.state == Connection::State::Streaming) {
        if (revents & POLLOUT) flush(c);
        if (c.fd < 0) return;
    }
    if (!(revents & (POLLIN | POLLHUP))) return;
    char buffer[64 * 1024];
    while (c.fd >= 0) {
        const ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) return shut(c);  // the client has gone (or failed)
        switch (c.state) {
            case Connection::State::Reading:
                if (c.in.empty() && !c.head) c.deadline = Clock::now() + options_.request_deadline;
                c.in.append(buffer, static_cast<std::size_t>(n));
                advance(c);
                if (c.fd >= 0 && c.state != Connection::State::Reading) return;
                break;
            case Connection::State::Waiting:
                // Kept for when the reply has gone out.
                c.in.append(buffer, static_cast<std::size_t>(n));
                if (c.in.size() >= kMaxHeadBytes) return;
                break;
            case Connection::State::Lingering:
            case Connection::State::Streaming: break;  // read and dropped
            default: return;
        }
    }
}

// Takes what the buffer holds: a head is judged as soon as it is complete, and
// a body is read only for a request that the head has admitted.
void BridgeServer::advance(Connection& c) {
    if (!c.head) {
        const std::size_t end = c.in.find("\r\n\r\n");
        if (end == std::string::npos) {
            if (c.in.size() > kMaxHeadBytes) refuse(c, 431, "the request head is too large");
            return;
        }
        if (end > kMaxHeadBytes) return refuse(c, 431, "the request head is too large");
        auto parsed = parse_http_head(std::string_view(c.in).substr(0, end));
        if (auto* refusal = std::get_if<HttpRefusal>(&parsed)) return refuse(c, refusal->status, refusal->text);
        c.head = std::move(std::get<HttpHead>(parsed));
        c.head_bytes = end + 4;
        c.keep_alive = c.head->keep_alive;
        if (!admit(c)) return;
        if (c.head->expect_continue && c.head->content_length > 0 && c.in.size() == c.head_bytes) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            (void)::send(c.fd, kContinue.data(), kContinue.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
    }
    if (c.in.size() - c.head_bytes < c.head->content_length) return;
    HttpHead head = std::move(*c.head);
    c.head.reset();
    std::string body = c.in.substr(c.head_bytes, head.content_length);
    c.in.erase(0, c.head_bytes + head.content_length);
    handle(c, head, std::move(body));
}

bool BridgeServer::authorized(const HttpHead& head, bool query_allowed) const {
    std::string given;
    constexpr std::string_view kBearer = "Bearer ";
    if (const std::string* header = head.header("authorization");
        header && header->size() > kBearer.size() && header->compare(0, kBearer.size(), kBearer) == 0)
        given = header->substr(kBearer.size());
    else if (auto param = query_allowed ? head.query_param("token") : std::nullopt)
        given = *param;
    return given.size() == token_.size() && CRYPTO_memcmp(given.data(), token_.data(), token_.size()) == 0;
}

// Judges a request from its head alone, before any of its body is read.
bool BridgeServer::admit(Connection& c) {
    const HttpHead& head = *c.head;
    if (const std::string* origin = head.header("origin"); origin && *origin != url_) {
        refuse(c, 403, "requests from another origin are refused");
        return false;
    }
    std::uint64_t limit = 0;
    if (head.path.starts_with("/ipc/") && head.method == "POST") {
        if (!authorized(head, false)) {
            refuse(c, 401, "a valid bridge token is required");
            return false;
        }
        limit = kMaxCommandBodyBytes;
    } else if (head.path == "/events" && head.method == "GET" && !authorized(head, true)) {
        refuse(c, 401, "a valid bridge token is required");
        return false;
    }
    if (head.content_length > limit) {
        refuse(c, 413, limit ? "the command's arguments are larger than any command takes" : "this request takes no body");
        return false;
    }
    return true;
}

void BridgeServer::handle(Connection& c, const HttpHead& head, std::string body) {
    if (head.path.starts_with("/ipc/") && head.method == "POST") {
        const std::string command = head.path.substr(5);
        if (command.empty() || command.find('/') != std::string::npos)
            return respond(c, json_response(404, json_text("no such command"), !c.keep_alive));
        CommandPayload payload;
        const std::string* type = head.header("content-type");
        if (type && type->starts_with("application/octet-stream")) {
            payload = RawPayload{std::vector<std::uint8_t>(body.begin(), body.end())};
        } else if (body.empty()) {
            payload = nlohmann::json::object();
        } else {
            try {
                payload = nlohmann::json::parse(body);
            } catch (const nlohmann::json::exception&) {
                return respond(c, json_response(400, json_text("the command's arguments are not JSON"), !c.keep_alive));
            }
        }
        c.state = Connection::State::Waiting;
        c.wire = std::make_shared<Wire>();
        c.wire->fd = c.fd;
        CommandReply reply(command, [mailbox = mailbox_, wire = c.wire, id = c.id,
                                     close = !c.keep_alive](CommandResult result) {
            auto response = std::make_shared<const std::string>(
                json_response(result.ok ? 200 : 400, result.json, close));
            std::lock_guard lock(wire->mutex);
            // The mail goes first, so it is there before the client can send its
            // next request, whose arrival wakes the bridge's thread. Only a reply
            // that did not go out whole (or a close after it) needs a wake-up.
            mailbox->reply({id, response}, false);
            std::size_t& sent = wire->sent;
            while (wire->fd >= 0 && sent < response->size()) {
                const ssize_t n =
                    ::send(wire->fd, response->data() + sent, response->size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;  // the rest, or the failure, is the bridge thread's
                sent += static_cast<std::size_t>(n);
            }
            if (sent < response->size() || close) mailbox->wake();
        });
        sink_(command, std::move(payload), std::move(reply));
        return;
    }
    if (head.path == "/events" && head.method == "GET") {
        if (open_streams_ >= options_.max_event_streams)
            return respond(c, json_response(503, json_text("too many event streams"), !c.keep_alive));
        ++open_streams_;
        c.stream = true;
        c.state = Connection::State::Streaming;
        c.out = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
                "Transfer-Encoding: chunked\r\n\r\n" +
                chunk(": connected\n\n");  // tells the client that the stream is open and registered
        c.out_done = 0;
        c.deadline = Clock::now() + kHeartbeat;
        flush(c);
        return;
    }
    if (!options_.page) return respond(c, json_response(404, json_text("not found"), !c.keep_alive));
    const bool head_only = head.method == "HEAD";
    PageResponse page = page_response(*options_.page, head_only ? "GET" : head.method, head.path);
    respond(c, response_text(page.status, page.headers, page.body, !c.keep_alive, head_only));
}

void BridgeServer::refuse(Connection& c, int status, std::string_view text) {
    c.head.reset();
    c.keep_alive = false;
    respond(c, json_response(status, json_text(text), true));
}

void BridgeServer::respond(Connection& c, std::string text, std::size_t already_sent) {
    c.out = std::move(text);
    c.out_done = already_sent;
    c.close_after_write = !c.keep_alive;
    c.state = Connection::State::Writing;
    c.deadline = Clock::now() + kWriteDeadline;
    flush(c);
}

// Writes what it can without waiting; the rest when the socket takes more.
void BridgeServer::flush(Connection& c) {
    while (c.fd >= 0 && c.pending_out()) {
        const ssize_t n = ::send(c.fd, c.out.data() + c.out_done, c.pending_out(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) return shut(c);
        c.out_done += static_cast<std::size_t>(n);
    }
    if (c.fd < 0) return;
    c.out.clear();
    c.out_done = 0;
    if (c.state != Connection::State::Writing) return;
    if (c.close_after_write) {
        // The unread rest of a refused request is drained for a moment before
        // the close, so that the client reads the refusal rather than a reset.
        shutdown(c.fd, SHUT_WR);
        c.in.clear();
        c.state = Connection::State::Lingering;
        c.deadline = Clock::now() + kLinger;
        return;
    }
    c.state = Connection::State::Reading;
    c.deadline = Clock::now() + (c.in.empty() ? kIdleTimeout : options_.request_deadline);
    c.unparsed = !c.in.empty();
}

}  // namespace kelvara
