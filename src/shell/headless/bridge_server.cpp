#include "support/files.h"
#include "shell/headless/bridge_server.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <cstdio>

#include "support/log.h"

namespace kelvara {

namespace fs = std::filesystem;

struct BridgeServer::Stream {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::string> queue;
    bool closed = false;
};

namespace {

constexpr std::size_t kMaxQueuedEvents = 1000;
constexpr auto kHeartbeat = std::chrono::seconds(15);

std::string json_text(std::string_view text) {
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void refuse(httplib::Response& res, int status, std::string_view text) {
    res.status = status;
    res.set_content(json_text(text), "application/json");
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

}  // namespace

Result<std::unique_ptr<BridgeServer>> BridgeServer::start(BridgeOptions options, CommandSink sink) {
    std::unique_ptr<BridgeServer> bridge(new BridgeServer());
    bridge->options_ = std::move(options);
    bridge->sink_ = std::move(sink);
    auto token = random_token();
    if (!token) return unexpected(token.error());
    bridge->token_ = std::move(*token);

    bridge->server_ = std::make_unique<httplib::Server>();
    auto& server = *bridge->server_;
    // Event streams hold a thread each; commands keep the rest.
    const std::size_t threads = bridge->options_.max_event_streams + 8;
    server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    // Short idle times keep the stop at exit quick.
    server.set_keep_alive_timeout(1);
    server.set_read_timeout(2, 0);
    server.set_payload_max_length(32 * 1024 * 1024);
    // The library's default adds SO_REUSEPORT, under which a second program
    // could bind the same port and take half of the requests. A port in use
    // must be an error instead.
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    bridge->install_routes();

    if (bridge->options_.port) {
        if (!server.bind_to_port("127.0.0.1", *bridge->options_.port))
            return unexpected("cannot listen on 127.0.0.1:" + std::to_string(*bridge->options_.port));
        bridge->port_ = *bridge->options_.port;
    } else {
        bridge->port_ = server.bind_to_any_port("127.0.0.1");
        if (bridge->port_ < 0) return unexpected("cannot listen on 127.0.0.1");
    }
    bridge->url_ = "http://127.0.0.1:" + std::to_string(bridge->port_);

    if (!bridge->options_.info_file.empty()) {
        const nlohmann::ordered_json info = {{"url", bridge->url_}, {"token", bridge->token_}};
        if (auto written = write_private_file(bridge->options_.info_file, info.dump() + "\n"); !written)
            return unexpected(written.error());
    }
    bridge->thread_ = std::thread([b = bridge.get()] {
        // The library writes to sockets without MSG_NOSIGNAL: a client that
        // went away would end the program with SIGPIPE. Blocked here, the
        // signal is blocked in the worker threads this thread starts, and the
        // write fails with EPIPE instead.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        b->server_->listen_after_bind();
        b->listening_done_.store(true);
    });
    // The server's stop() does nothing until its loop has begun, so the
    // bridge is not handed out before then.
    while (!server.is_running() && !bridge->listening_done_.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    log_record(LogLevel::Info, "desktop_lib", "command bridge listening on " + bridge->url_);
    return bridge;
}

void BridgeServer::install_routes() {
    auto& server = *server_;

    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        if (req.has_header("Origin") && req.get_header_value("Origin") != url_) {
            refuse(res, 403, "requests from another origin are refused");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    auto authorized = [this](const httplib::Request& req, bool query_allowed) {
        std::string given;
        const std::string header = req.get_header_value("Authorization");
        constexpr std::string_view kBearer = "Bearer ";
        if (header.size() > kBearer.size() && header.compare(0, kBearer.size(), kBearer) == 0)
            given = header.substr(kBearer.size());
        else if (query_allowed && req.has_param("token"))
            given = req.get_param_value("token");
        return given.size() == token_.size() && CRYPTO_memcmp(given.data(), token_.data(), token_.size()) == 0;
    };

    server.Post(R"(/ipc/([^/]+))", [this, authorized](const httplib::Request& req, httplib::Response& res) {
        if (!authorized(req, false)) return refuse(res, 401, "a valid bridge token is required");
        const std::string command = req.matches[1];
        CommandPayload payload;
        if (req.get_header_value("Content-Type").starts_with("application/octet-stream")) {
            payload = RawPayload{std::vector<std::uint8_t>(req.body.begin(), req.body.end())};
        } else if (req.body.empty()) {
            payload = nlohmann::json::object();
        } else {
            try {
                payload = nlohmann::json::parse(req.body);
            } catch (const nlohmann::json::exception&) {
                return refuse(res, 400, "the command's arguments are not JSON");
            }
        }

        struct Waiter {
            std::mutex mutex;
            std::condition_variable done;
            std::optional<CommandResult> result;
        };
        auto waiter = std::make_shared<Waiter>();
        CommandReply reply(command, [waiter](CommandResult result) {
            {
                std::lock_guard lock(waiter->mutex);
                waiter->result = std::move(result);
            }
            waiter->done.notify_all();
        });
        sink_(command, std::move(payload), std::move(reply));

        std::unique_lock lock(waiter->mutex);
        while (!waiter->result && !stopping_.load())
            waiter->done.wait_for(lock, std::chrono::milliseconds(100));
        if (!waiter->result) return refuse(res, 503, "the program is ending");
        res.status = waiter->result->ok ? 200 : 400;
        res.set_content(waiter->result->json, "application/json");
    });

    server.Get("/events", [this, authorized](const httplib::Request& req, httplib::Response& res) {
        if (!authorized(req, true)) return refuse(res, 401, "a valid bridge token is required");
        auto stream = std::make_shared<Stream>();
        {
            std::lock_guard lock(streams_mutex_);
            if (stopping_.load()) return refuse(res, 503, "the program is ending");
            if (streams_.size() >= options_.max_event_streams) return refuse(res, 503, "too many event streams");
            streams_.push_back(stream);
        }
        res.set_header("Cache-Control", "no-store");
        res.set_chunked_content_provider(
            "text/event-stream",
            [stream, first = true](std::size_t, httplib::DataSink& sink) mutable {
                if (first) {
                    // Tells the client that the stream is open and registered.
                    first = false;
                    static constexpr std::string_view kHello = ": connected\n\n";
                    return sink.write(kHello.data(), kHello.size());
                }
                std::unique_lock lock(stream->mutex);
                stream->wake.wait_for(lock, kHeartbeat, [&] { return stream->closed || !stream->queue.empty(); });
                if (stream->closed) return false;
                std::string chunk;
                if (stream->queue.empty()) {
                    chunk = ":\n\n";  // a heartbeat finds a client that has gone
                } else {
                    while (!stream->queue.empty()) {
                        chunk += stream->queue.front();
                        stream->queue.pop_front();
                    }
                }
                lock.unlock();
                return sink.write(chunk.data(), chunk.size());
            },
            [this, stream](bool) {
                std::lock_guard lock(streams_mutex_);
                std::erase(streams_, stream);
            });
    });

    server.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
        if (!options_.page) return refuse(res, 404, "not found");
        PageResponse page = page_response(*options_.page, req.method, req.path);
        res.status = page.status;
        for (const auto& [name, value] : page.headers)
            if (name != "Content-Type") res.set_header(name, value);
        res.set_content(page.body, page.mime_type);
    });
}

void BridgeServer::publish(std::string_view event, std::string_view payload_json) {
    const std::string frame = sse_frame(event, payload_json);
    std::lock_guard lock(streams_mutex_);
    for (const auto& stream : streams_) {
        {
            std::lock_guard stream_lock(stream->mutex);
            if (stream->closed) continue;
            // A client that does not read is dropped rather than buffered without end.
            if (stream->queue.size() >= kMaxQueuedEvents)
                stream->closed = true;
            else
                stream->queue.push_back(frame);
        }
        stream->wake.notify_all();
    }
}

void BridgeServer::stop() {
    if (stopping_.exchange(true)) return;
    {
        std::lock_guard lock(streams_mutex_);
        for (const auto& stream : streams_) {
            {
                std::lock_guard stream_lock(stream->mutex);
                stream->closed = true;
            }
            stream->wake.notify_all();
        }
    }
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
    // Only our own file: never one that a newer bridge wrote.
    if (!options_.info_file.empty() && read_whole_file(options_.info_file.c_str()).find(token_) != std::string::npos)
        unlink(options_.info_file.c_str());
}

BridgeServer::~BridgeServer() { stop(); }

}  // namespace kelvara
