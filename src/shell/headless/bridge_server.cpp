#include "shell/headless/bridge_server.h"

#include <fcntl.h>
#include <malloc.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "shell/headless/bridge_request.h"
#include "support/atomic_file.h"
#include "support/files.h"
#include "support/log.h"
#include "support/random_hex.h"
#include "support/task_pool.h"

namespace kelvara {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Slots the library holds beyond ours: a newcomer past our limit is let in
// to take the place of another, rather than refused by the library unseen.
constexpr unsigned kSpareConnections = 16;
// Between requests a kept-alive connection may stay silent this long; it is
// also how long a client with the token may leave a response unread (one
// without has until its request's deadline).
constexpr unsigned kIdleTimeoutSeconds = 30;
// The library's memory for one connection: the head must fit in it beside
// its read buffer, or the answer is 431.
constexpr std::size_t kConnectionMemory = 2 * BridgeServer::kMaxHeadBytes;
constexpr std::size_t kMaxStreamBacklog = 1024 * 1024;
constexpr std::chrono::seconds kHeartbeat{15};

std::string json_text(std::string_view text) {
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The bridge token and the page addresses' one-time codes.
Result<std::string> random_token() {
    if (auto hex = random_hex(32)) return std::move(*hex);
    return unexpected("cannot draw a random code");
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

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoding of the path and the query, in place. "%00" stays as it is:
// the library hands the path over as a C string, which a NUL would cut short.
std::size_t unescape(void*, MHD_Connection*, char* text) {
    char* out = text;
    const char* in = text;
    while (*in) {
        if (in[0] == '%' && hex_value(in[1]) >= 0 && hex_value(in[2]) >= 0 && !(in[1] == '0' && in[2] == '0')) {
            *out++ = static_cast<char>(hex_value(in[1]) * 16 + hex_value(in[2]));
            in += 3;
        } else {
            *out++ = *in++;
        }
    }
    *out = '\0';
    return static_cast<std::size_t>(out - text);
}

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HeaderList {
    Headers headers;
    bool incomplete = false;  // out of memory on the way: the head cannot be judged
};

MHD_Result collect_header(void* cls, MHD_ValueKind, const char* key, const char* value) noexcept {
    auto& list = *static_cast<HeaderList*>(cls);
    try {
        std::string name = key ? key : "";
        for (char& c : name)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        list.headers.emplace_back(std::move(name), value ? value : "");
        return MHD_YES;
    } catch (...) {
        list.incomplete = true;
        return MHD_NO;
    }
}

MHD_Result queue(MHD_Connection* connection, int status, const Headers& headers, std::string_view body, bool close) {
    MHD_Response* response =
        MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (!response) return MHD_NO;
    for (const auto& [name, value] : headers) MHD_add_response_header(response, name.c_str(), value.c_str());
    if (close) MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(status), response);
    MHD_destroy_response(response);
    return queued;
}

MHD_Result queue_json(MHD_Connection* connection, int status, std::string_view json, bool close) {
    return queue(connection, status, {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}}, json, close);
}

// 503 for what passes (no memory, no thread to be had), 500 for the rest.
int answer_status(std::exception_ptr error) noexcept {
    try {
        std::rethrow_exception(std::move(error));
    } catch (const std::bad_alloc&) {
        return 503;
    } catch (const std::system_error&) {
        return 503;
    } catch (...) {
        return 500;
    }
}

// What a request whose handling threw is told, if it can still be told
// anything: nothing may unwind through the library's C frames.
MHD_Result answer_failure(MHD_Connection* connection, int status) noexcept {
    const char* text = status == 503 ? "\"the program cannot take this request now\"" : "\"the request failed\"";
    // The text needs no allocation but the library's own for the response.
    MHD_Response* response = MHD_create_response_from_buffer(std::strlen(text), const_cast<char*>(text),
                                                             MHD_RESPMEM_PERSISTENT);
    if (!response) return MHD_NO;
    MHD_add_response_header(response, "Content-Type", "application/json");
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(status), response);
    MHD_destroy_response(response);
    return queued;
}

// Written straight to the socket by the watchdog: the library has no way to
// answer a request whose head has not arrived whole.
std::string timeout_response() {
    const std::string body = json_text("the request did not arrive in time");
    return "HTTP/1.1 408 Request Timeout\r\nContent-Type: application/json\r\nCache-Control: no-store\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace

// One request, from its request line until the library is done with it.
struct BridgeRequest {
    enum class Phase {
        Reading,    // its head or body
        Working,    // the whole request is in: its command is parsed or at work
        Answered,   // a response is queued
        Streaming,  // an event stream
        TimedOut,   // the watchdog has answered 408 or cut a late reply, and shut the socket
    };
    BridgeServer::Core* core = nullptr;
    MHD_Connection* connection = nullptr;
    int fd = -1;
    Clock::time_point deadline;
    Phase phase = Phase::Reading;
    bool judged = false;
    // It bore a valid token; one without has its deadline until its reply is out.
    bool authorized = false;
    bool large = false;  // counted among the large bodies
    BridgeRoute route;
    std::string method;  // pages and streams
    std::string path;
    std::optional<std::string> content_type;
    std::optional<std::string> page_code;  // a page's query "code", or the code a page exchanges
    std::string body;
    bool suspended = false;               // by us, waiting for a reply or for events
    std::optional<CommandResult> result;  // the command's reply, when it has come
    int failed_status = 0;                // 503/500 in place of the reply: its handling failed
    bool ending = false;                  // answered 503 as the bridge stops
    bool finished = false;                // the library is done with it
    // Event streams: what is still to be sent, and how it ends.
    std::string pending;
    bool stalled = false;      // held unsent data at the last heartbeat
    bool stream_end = false;   // the bridge stops: the stream ends properly
    bool stream_drop = false;  // a client that does not read, or has gone: cut off
};

// One page file's answer, decompressed once and shared by every request for
// it; the library counts its users, so a departed client's share goes with it.
struct CachedPage {
    std::string body;
    MHD_Response* response = nullptr;
};

struct BridgeServer::Core : std::enable_shared_from_this<BridgeServer::Core> {
    BridgeOptions options;
    CommandSink sink;
    std::string url;
    std::string token;
    std::string page_code;  // the live one-time code of the page address; under the mutex
    int port = 0;
    MHD_Daemon* daemon = nullptr;
    std::thread watchdog;
    // The watchdog sleeps in this epoll set: `wake_fd` (an eventfd) tells it
    // to look again, and every event stream's socket tells it when its client
    // hangs up, while the library, with the stream suspended, would not see it.
    int watch_fd = -1;
    int wake_fd = -1;

    std::mutex mutex;
    // Told only what stop() waits for, once it waits: a wake-up per request
    // would cost every round trip a thread switch.
    std::condition_variable changed;
    std::unordered_map<BridgeRequest*, std::shared_ptr<BridgeRequest>> requests;
    std::size_t open_streams = 0;
    // When the watchdog looks next (max: only when told). A request or stream
    // that needs it sooner tells it; any other leaves it asleep, so an idle
    // bridge, or one answering a steady poll, costs no wake-ups of its own.
    Clock::time_point watch_at = Clock::time_point::max();
    Clock::time_point next_heartbeat;
    // Every open connection: its socket, when it last did something (opened,
    // began or ended a request), whether a request of it is under way, whether
    // it has shown a valid token, and whether we have shut it already.
    struct Client {
        int fd = -1;
        Clock::time_point active;
        int busy = 0;
        bool authorized = false;
        bool closing = false;
    };
    std::unordered_map<MHD_Connection*, Client> clients;
    // The event streams by socket, for the hang-ups the watchdog sees.
    std::unordered_map<int, BridgeRequest*> streams;
    int resuming = 0;  // resumptions under way outside the lock
    int offloads = 0;  // bodies being read on the body thread
    std::size_t large_bodies = 0;
    // Large bodies are read on one thread and their payloads freed on
    // another, both made at the first large body: a payload to free never
    // waits behind the next ones being read.
    std::unique_ptr<TaskPool> bodies;
    std::unique_ptr<TaskPool> freeing;
    std::unordered_map<const PageFile*, CachedPage> pages;
    bool stopping = false;
    bool watch_ended = false;

    ~Core() {
        for (auto& [file, page] : pages) MHD_destroy_response(page.response);
        if (watch_fd >= 0) close(watch_fd);
        if (wake_fd >= 0) close(wake_fd);
    }

    BridgeRules rules;  // set once the port is known

    // ---- the page's one-time address ----

    std::string page_address() const { return url + "/?code=" + page_code; }

    Result<void> write_info() const {
        if (options.info_file.empty()) return {};
        const nlohmann::ordered_json info = {{"url", url}, {"token", token}, {"page", page_address()}};
        return write_file_atomically(options.info_file, info.dump() + "\n", FileAccess::Private);
    }

    // A code is good for one exchange: the next address is drawn and written
    // to bridge.json at once, so another tab can still be opened, while an
    // address kept in a browser's history opens nothing.
    std::optional<std::string> take_page_code(std::string_view given) {
        std::lock_guard lock(mutex);
        if (stopping || !same_secret(given, page_code)) return std::nullopt;
        auto next = random_token();
        if (!next) return std::nullopt;
        page_code = std::move(*next);
        if (auto written = write_info(); !written)
            log_record(LogLevel::Warn, "desktop_lib", "cannot write the next page address: " + written.error());
        return token;
    }

    bool page_code_is_live(std::string_view given) {
        std::lock_guard lock(mutex);
        return same_secret(given, page_code);
    }

    MHD_Result exchange_page_code(BridgeRequest& r, MHD_Connection* connection, std::unique_lock<std::mutex>& lock) {
        lock.unlock();
        const std::optional<std::string> given = take_page_code(r.page_code.value_or(""));
        lock.lock();
        if (!given)
            return answer_now(r, connection, 403, json_text("this page address has been used already or is not valid"),
                              false, lock);
        return answer_now(r, connection, 200, nlohmann::json{{"token", *given}}.dump(), false, lock);
    }

    // Resumes the connections (collected under the lock, marked as no longer
    // suspended) outside the lock, and tells stop() when that is done. A
    // connection cannot go away while it is suspended, so the pointers hold.
    void resume(std::unique_lock<std::mutex>& lock, const std::vector<MHD_Connection*>& connections) {
        if (connections.empty()) return;
        resuming += static_cast<int>(connections.size());
        lock.unlock();
        for (MHD_Connection* c : connections) MHD_resume_connection(c);
        lock.lock();
        resuming -= static_cast<int>(connections.size());
        if (stopping) changed.notify_all();
    }

    // ---- the library's thread ----

    void* on_request_line(MHD_Connection* connection) {
        auto request = std::make_shared<BridgeRequest>();
        request->core = this;
        request->connection = connection;
        if (const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD))
            request->fd = info->connect_fd;
        const auto now = Clock::now();
        request->deadline = now + options.request_deadline;
        std::lock_guard lock(mutex);
        requests.emplace(request.get(), request);
        if (auto client = clients.find(connection); client != clients.end()) {
            ++client->second.busy;
            client->second.active = now;
            request->authorized = client->second.authorized;
        }
        watch_by(request->deadline);
        return request.get();
    }

    void on_completed(BridgeRequest* request) {
        std::shared_ptr<BridgeRequest> gone;
        std::lock_guard lock(mutex);
        auto it = requests.find(request);
        if (it == requests.end()) return;
        gone = std::move(it->second);
        requests.erase(it);
        gone->finished = true;
        if (gone->phase == BridgeRequest::Phase::Streaming) {
            --open_streams;
            forget_stream(*gone);
        }
        if (gone->large) --large_bodies;
        if (auto client = clients.find(gone->connection); client != clients.end()) {
            --client->second.busy;
            client->second.active = Clock::now();
        }
        if (stopping) changed.notify_all();
    }

    // Under the mutex. The library closes the socket only after it has told us
    // that the request is done, so the number is still this stream's here.
    void forget_stream(BridgeRequest& r) {
        if (streams.erase(r.fd) > 0) epoll_ctl(watch_fd, EPOLL_CTL_DEL, r.fd, nullptr);
    }

    MHD_Result handle(BridgeRequest& r, MHD_Connection* connection, const char* url_path, const char* method,
                      const char* upload, std::size_t* upload_size) {
        if (!r.judged) return judge(r, connection, url_path, method);
        if (*upload_size > 0) {
            {
                std::lock_guard lock(mutex);
                if (r.phase == BridgeRequest::Phase::TimedOut) return MHD_NO;
            }
            r.body.append(upload, std::min<std::size_t>(*upload_size, r.route.body_length - r.body.size()));
            *upload_size = 0;
            return MHD_YES;
        }
        // The whole request is in (or it was resumed with its reply).
        std::unique_lock lock(mutex);
        switch (r.phase) {
            case BridgeRequest::Phase::TimedOut: return MHD_NO;
            case BridgeRequest::Phase::Working: return answer_or_wait(r, connection, lock);
            case BridgeRequest::Phase::Reading: break;
            default: return MHD_YES;
        }
        if (r.route.kind == BridgeRoute::Kind::Page) return serve_page(r, connection, lock);
        if (r.route.kind == BridgeRoute::Kind::Events) return open_stream(r, connection, lock);
        if (r.route.kind == BridgeRoute::Kind::PageToken) return exchange_page_code(r, connection, lock);
        if (stopping) return answer_now(r, connection, 503, json_text("the program is ending"), true, lock);
        r.phase = BridgeRequest::Phase::Working;
        if (r.large) {
            if (!freeing) freeing = std::make_unique<TaskPool>(1);
            if (!bodies) bodies = std::make_unique<TaskPool>(1);
            ++offloads;
            if (!bodies->submit([core = shared_from_this(), request = requests.at(&r)] {
                    core->read_and_dispatch(request, true);
                })) {
                --offloads;
                return answer_now(r, connection, 503, json_text("the program is ending"), true, lock);
            }
            r.suspended = true;
            MHD_suspend_connection(connection);
            return MHD_YES;
        }
        lock.unlock();
        read_and_dispatch(requests_at(r), false);
        lock.lock();
        return answer_or_wait(r, connection, lock);
    }

    std::shared_ptr<BridgeRequest> requests_at(BridgeRequest& r) {
        std::lock_guard lock(mutex);
        return requests.at(&r);
    }

    // After `handle` threw: unless the request waits for its reply or has one
    // on the way, it is answered `status` and its connection closed.
    MHD_Result handle_failed(BridgeRequest& r, MHD_Connection* connection, std::exception_ptr error) noexcept {
        try {
            std::lock_guard lock(mutex);
            if (r.suspended || r.phase == BridgeRequest::Phase::Answered ||
                r.phase == BridgeRequest::Phase::Streaming || r.phase == BridgeRequest::Phase::TimedOut)
                return MHD_NO;
            r.phase = BridgeRequest::Phase::Answered;
        } catch (...) {
            return MHD_NO;
        }
        return answer_failure(connection, answer_status(std::move(error)));
    }

    MHD_Result answer_now(BridgeRequest& r, MHD_Connection* connection, int status, const std::string& json,
                          bool close, std::unique_lock<std::mutex>& lock) {
        r.phase = BridgeRequest::Phase::Answered;
        lock.unlock();
        return queue_json(connection, status, json, close);
    }

    MHD_Result answer_or_wait(BridgeRequest& r, MHD_Connection* connection, std::unique_lock<std::mutex>& lock) {
        if (r.ending) return answer_now(r, connection, 503, json_text("the program is ending"), true, lock);
        if (r.failed_status)
            return answer_now(r, connection, r.failed_status, json_text("the program cannot take this request now"),
                              true, lock);
        if (r.result) {
            const CommandResult result = std::move(*r.result);
            return answer_now(r, connection, result.ok ? 200 : 400, result.json, false, lock);
        }
        r.suspended = true;
        MHD_suspend_connection(connection);
        return MHD_YES;
    }

    MHD_Result judge(BridgeRequest& r, MHD_Connection* connection, const char* url_path, const char* method) {
        r.judged = true;
        RequestHead head;
        head.method = method;
        head.path = url_path;
        HeaderList list;
        MHD_get_connection_values(connection, MHD_HEADER_KIND, &collect_header, &list);
        if (list.incomplete) throw std::bad_alloc();
        head.headers = std::move(list.headers);
        if (const char* given = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "token"))
            head.token_param = given;
        if (const char* given = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "code"))
            head.code_param = given;
        auto judged = judge_request(head, rules);
        // The library's own limit is its memory for the connection, which
        // holds more than the head.
        if (const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
            info && info->header_size > kMaxHeadBytes)
            judged = HttpRefusal{431, "the request head is too large"};
        std::unique_lock lock(mutex);
        if (const auto* route = std::get_if<BridgeRoute>(&judged);
            route && route->kind == BridgeRoute::Kind::Command && route->body_length > kInlineParseBytes) {
            // Each costs many times its size while it is read: a few at once.
            if (large_bodies >= kMaxLargeBodies)
                judged = HttpRefusal{503, "too many large requests at once: try again shortly"};
            else
                r.large = true, ++large_bodies;
        }
        if (const auto* refusal = std::get_if<HttpRefusal>(&judged))
            // Queued before the body is read: the library then reads none of
            // it and closes the connection once the refusal is out.
            return answer_now(r, connection, refusal->status, json_text(refusal->text), true, lock);
        r.route = std::move(std::get<BridgeRoute>(judged));
        if (r.route.kind == BridgeRoute::Kind::Command || r.route.kind == BridgeRoute::Kind::Events) {
            // The token was checked: this connection is the page's, or a caller's like it.
            r.authorized = true;
            if (auto client = clients.find(connection); client != clients.end()) client->second.authorized = true;
        }
        if (r.route.kind == BridgeRoute::Kind::Command) {
            if (const std::string* type = head.header("content-type")) r.content_type = *type;
            r.body.reserve(static_cast<std::size_t>(r.route.body_length));
        } else {
            r.method = std::move(head.method);
            r.path = std::move(head.path);
            if (r.route.kind == BridgeRoute::Kind::PageToken) {
                if (const std::string* code = head.header(kPageCodeHeader)) r.page_code = *code;
            } else {
                r.page_code = std::move(head.code_param);
            }
        }
        // Everything else once the request is in: a response queued now would
        // close the connection.
        return MHD_YES;
    }

    MHD_Result serve_page(BridgeRequest& r, MHD_Connection* connection, std::unique_lock<std::mutex>& lock) {
        r.phase = BridgeRequest::Phase::Answered;
        lock.unlock();
        if (!options.page) return queue_json(connection, 404, json_text("not found"), false);
        if (r.page_code && !page_code_is_live(*r.page_code)) return refuse_page_address(connection);
        // The library leaves out the body of the answer to HEAD.
        std::string_view method = r.method;
        if (method == "HEAD") method = "GET";
        const PageFile* file = method == "GET" ? page_file_for(*options.page, r.path) : nullptr;
        if (MHD_Response* shared = file ? cached_page(*file, r.path) : nullptr) {
            // An answer of 200 is what the library counts as its status.
            return MHD_queue_response(connection, 200, shared);
        }
        const PageResponse page = page_response(*options.page, method, r.path);
        return queue(connection, page.status, page.headers, page.body, false);
    }

    // The library's thread only. Null when the file does not decompress: the
    // answer is then made as for any other path.
    MHD_Response* cached_page(const PageFile& file, std::string_view path) {
        if (auto found = pages.find(&file); found != pages.end()) return found->second.response;
        PageResponse page = page_response(*options.page, "GET", path);
        if (page.status != 200) return nullptr;
        // In its place first: the response points into the body, which stays put there.
        const auto at = pages.try_emplace(&file).first;
        CachedPage& cached = at->second;
        cached.body = std::move(page.body);
        cached.response = MHD_create_response_from_buffer(cached.body.size(), cached.body.data(), MHD_RESPMEM_PERSISTENT);
        if (!cached.response) {
            pages.erase(at);
            return nullptr;
        }
        for (const auto& [name, value] : page.headers) MHD_add_response_header(cached.response, name.c_str(), value.c_str());
        return cached.response;
    }

    // A browser that opens a used address (from its history, say) gets this
    // text in place of the page, and never the token.
    static MHD_Result refuse_page_address(MHD_Connection* connection) {
        return queue(connection, 403,
                     {{"Content-Type", "text/plain; charset=utf-8"},
                      {"Cache-Control", "no-store"},
                      {"Content-Security-Policy", "default-src 'none'"},
                      {"X-Content-Type-Options", "nosniff"}},
                     "This Kelvara Time address has been used already or is not valid. Each address opens the "
                     "page once: open the address the program printed or wrote last (\"page\" in bridge.json).\n",
                     false);
    }

    MHD_Result open_stream(BridgeRequest& r, MHD_Connection* connection, std::unique_lock<std::mutex>& lock) {
        if (stopping) return answer_now(r, connection, 503, json_text("the program is ending"), true, lock);
        if (open_streams >= options.max_event_streams)
            return answer_now(r, connection, 503, json_text("too many event streams"), false, lock);
        if (open_streams++ == 0) {
            next_heartbeat = Clock::now() + kHeartbeat;
            watch_by(next_heartbeat);
        }
        r.phase = BridgeRequest::Phase::Streaming;
        r.pending = ": connected\n\n";  // tells the client that the stream is open and registered
        epoll_event hang_up{};
        hang_up.events = EPOLLRDHUP;
        hang_up.data.fd = r.fd;
        // Without the watch the heartbeat still finds a client that has gone, later.
        if (r.fd >= 0 && streams.emplace(r.fd, &r).second && epoll_ctl(watch_fd, EPOLL_CTL_ADD, r.fd, &hang_up) != 0)
            streams.erase(r.fd);
        lock.unlock();
        MHD_Response* response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, &stream_reader, &r, nullptr);
        if (!response) return MHD_NO;
        MHD_add_response_header(response, "Content-Type", "text/event-stream");
        MHD_add_response_header(response, "Cache-Control", "no-store");
        const MHD_Result queued = MHD_queue_response(connection, 200, response);
        MHD_destroy_response(response);
        return queued;
    }

    static ssize_t stream_reader(void* cls, std::uint64_t, char* buffer, std::size_t max) noexcept try {
        auto& r = *static_cast<BridgeRequest*>(cls);
        std::lock_guard lock(r.core->mutex);
        if (r.stream_drop) return MHD_CONTENT_READER_END_WITH_ERROR;
        if (!r.pending.empty()) {
            const std::size_t n = std::min(max, r.pending.size());
            std::memcpy(buffer, r.pending.data(), n);
            r.pending.erase(0, n);
            return static_cast<ssize_t>(n);
        }
        if (r.stream_end) return MHD_CONTENT_READER_END_OF_STREAM;
        // Nothing to send: out of the poll set until an event, a heartbeat or a hang-up.
        r.suspended = true;
        MHD_suspend_connection(r.connection);
        return 0;
    } catch (...) {
        return MHD_CONTENT_READER_END_WITH_ERROR;
    }

    // ---- the library's thread, or the body thread for a large body ----

    void read_and_dispatch(const std::shared_ptr<BridgeRequest>& request, bool offloaded) {
        try {
            auto payload = read_command_payload(request->content_type ? &*request->content_type : nullptr,
                                                std::move(request->body));
            request->body = std::string();
            if (const auto* refusal = std::get_if<HttpRefusal>(&payload)) {
                deliver(request, {false, json_text(refusal->text)});
            } else {
                bool go = true;
                if (offloaded) {
                    std::lock_guard lock(mutex);
                    go = !stopping;
                }
                if (go)
                    sink(request->route.command, std::move(std::get<CommandPayload>(payload)),
                         CommandReply(request->route.command,
                                      [core = shared_from_this(), request](CommandResult result) {
                                          core->deliver(request, std::move(result));
                                      }),
                         request->large);
            }
        } catch (...) {
            request->body = std::string();
            fail(request, answer_status(std::current_exception()));
        }
        if (offloaded) {
            // What reading it took goes back to the system, not only to the heap.
            malloc_trim(0);
            std::lock_guard lock(mutex);
            --offloads;
            changed.notify_all();
        }
    }

    // Beyond the limit a newcomer is let in and another connection shut: one
    // that has shown no valid token, the one idle longest, else an idle one
    // that has, else the newcomer itself. Anyone can open connections; this
    // way they never cost the page its own.
    void on_connection_started(MHD_Connection* connection, int fd) {
        std::lock_guard lock(mutex);
        const auto now = Clock::now();
        clients[connection] = Client{fd, now, 0, false, false};
        std::size_t open = 0;
        auto victim = clients.end();
        const auto before = [](const Client& a, const Client& b) {
            return a.authorized != b.authorized ? !a.authorized : a.active < b.active;
        };
        for (auto it = clients.begin(); it != clients.end(); ++it) {
            if (it->second.closing) continue;
            ++open;
            if (it->first == connection || (it->second.authorized && it->second.busy > 0)) continue;
            if (victim == clients.end() || before(it->second, victim->second)) victim = it;
        }
        if (open <= options.max_connections) return;
        if (victim == clients.end()) victim = clients.find(connection);
        victim->second.closing = true;
        // The library closes a connection whose socket is shut.
        shutdown(victim->second.fd, SHUT_RDWR);
    }

    // A request whose handling failed on the way: answered `status`, if it
    // can still be answered.
    void fail(const std::shared_ptr<BridgeRequest>& request, int status) noexcept {
        std::unique_lock lock(mutex);
        if (request->finished || request->result || request->ending || request->failed_status) return;
        request->failed_status = status;
        if (!request->suspended) return;
        request->suspended = false;
        try {
            resume(lock, {request->connection});
        } catch (...) {
        }
    }

    void on_connection_closed(MHD_Connection* connection) {
        std::lock_guard lock(mutex);
        clients.erase(connection);
    }

    // ---- any thread ----

    void deliver(const std::shared_ptr<BridgeRequest>& request, CommandResult result) {
        std::unique_lock lock(mutex);
        if (request->finished || request->result || request->ending) return;
        request->result = std::move(result);
        // Not suspended: the library's thread is still in the handler, which
        // takes the reply as it returns from the sink.
        if (!request->suspended) return;
        request->suspended = false;
        resume(lock, {request->connection});
    }

    void publish(std::string_view event, std::string_view payload_json) {
        const std::string frame = sse_frame(event, payload_json);
        std::vector<MHD_Connection*> wake;
        std::unique_lock lock(mutex);
        if (stopping) return;
        for (auto& [key, r] : requests) {
            if (r->phase != BridgeRequest::Phase::Streaming || r->stream_drop) continue;
            // A client that does not read is dropped rather than buffered without end.
            if (r->pending.size() > kMaxStreamBacklog)
                r->stream_drop = true;
            else
                r->pending += frame;
            if (r->suspended) {
                r->suspended = false;
                wake.push_back(r->connection);
            }
        }
        resume(lock, wake);
    }

    // Under the mutex: the watchdog is to look by `when`. Only a wait that
    // ends later is cut short, so a run of requests wakes it at most once.
    void watch_by(Clock::time_point when) {
        if (when >= watch_at) return;
        watch_at = when;
        wake_watchdog();
    }

    void wake_watchdog() const {
        const std::uint64_t one = 1;
        (void)!write(wake_fd, &one, sizeof one);
    }

    // Under the mutex: whether the watchdog still owes `r` a look at its deadline.
    static bool timed(const BridgeRequest& r) {
        if (r.fd < 0) return false;
        if (r.phase == BridgeRequest::Phase::Reading) return true;
        return !r.authorized && r.phase != BridgeRequest::Phase::TimedOut;
    }

    // Answers 408 to requests that are late, cuts off the late replies of
    // requests without a token, and keeps the event streams alive: a
    // heartbeat finds a client that no longer reads, a hang-up one that has
    // gone. It sleeps until the first deadline, the next heartbeat or a
    // hang-up.
    void watch() {
        const std::string late = timeout_response();
        std::unique_lock lock(mutex);
        while (!watch_ended) {
            try {
                watch_once(lock, late);
            } catch (...) {
                // Out of memory for a moment: look again soon.
                watch_at = std::min(watch_at, Clock::now() + std::chrono::milliseconds(100));
            }
            if (watch_ended) break;
            const auto now = Clock::now();
            const int timeout_ms =
                watch_at == Clock::time_point::max()
                    ? -1
                    : static_cast<int>(std::clamp<std::int64_t>(
                          std::chrono::ceil<std::chrono::milliseconds>(watch_at - now).count(), 0, 60'000));
            lock.unlock();
            epoll_event events[16];
            const int n = epoll_wait(watch_fd, events, 16, timeout_ms);
            lock.lock();
            std::vector<MHD_Connection*> gone;
            for (int i = 0; i < n; ++i) {
                if (events[i].data.fd == wake_fd) {
                    std::uint64_t count = 0;
                    (void)!read(wake_fd, &count, sizeof count);
                    continue;
                }
                const auto stream = streams.find(events[i].data.fd);
                if (stream == streams.end()) continue;
                BridgeRequest& r = *stream->second;
                forget_stream(r);
                r.stream_drop = true;
                if (r.suspended) {
                    r.suspended = false;
                    gone.push_back(r.connection);
                }
            }
            resume(lock, gone);
        }
    }

    void watch_once(std::unique_lock<std::mutex>& lock, const std::string& late) {
        const auto now = Clock::now();
        const bool heartbeat = open_streams > 0 && now >= next_heartbeat;
        if (heartbeat) next_heartbeat = now + kHeartbeat;
        std::vector<MHD_Connection*> wake;
        for (auto& [key, r] : requests) {
            if (timed(*r) && now >= r->deadline) {
                // Still being read, the library has sent nothing for it
                // yet; a reply not taken in time is cut off mid-way. A
                // shut socket makes the library close the connection.
                if (r->phase == BridgeRequest::Phase::Reading)
                    (void)::send(r->fd, late.data(), late.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                r->phase = BridgeRequest::Phase::TimedOut;
                shutdown(r->fd, SHUT_RDWR);
            } else if (heartbeat && r->phase == BridgeRequest::Phase::Streaming && !stopping) {
                if (r->pending.empty()) {
                    r->pending = ":\n\n";
                    r->stalled = false;
                } else if (r->stalled) {
                    r->stream_drop = true;
                } else {
                    r->stalled = true;
                }
                if (r->suspended) {
                    r->suspended = false;
                    wake.push_back(r->connection);
                }
            }
        }
        resume(lock, wake);
        // resume() let go of the lock: what came meanwhile is seen here.
        auto next = Clock::time_point::max();
        for (const auto& [key, r] : requests)
            if (timed(*r)) next = std::min(next, r->deadline);
        if (open_streams > 0 && !stopping) next = std::min(next, next_heartbeat);
        // A look promised for a request that is done since stays: the
        // requests until then need no wake-up of their own.
        if (watch_at > Clock::now()) next = std::min(next, watch_at);
        watch_at = next;
    }

    void stop() {
        {
            std::unique_lock lock(mutex);
            if (stopping) return;
            stopping = true;
            // Waiting commands are answered 503 and streams end; nothing is
            // suspended from now on.
            std::vector<MHD_Connection*> wake;
            for (auto& [key, r] : requests) {
                if (r->phase == BridgeRequest::Phase::Working && !r->result) r->ending = true;
                if (r->phase == BridgeRequest::Phase::Streaming) r->stream_end = true;
                if (r->suspended) {
                    r->suspended = false;
                    wake.push_back(r->connection);
                }
            }
            resume(lock, wake);
            changed.wait(lock, [this] { return resuming == 0 && offloads == 0; });
            // A moment for those last answers to go out.
            changed.wait_for(lock, std::chrono::milliseconds(500), [this] { return requests.empty(); });
            watch_ended = true;
            wake_watchdog();
        }
        if (watchdog.joinable()) watchdog.join();
        if (daemon) MHD_stop_daemon(daemon);  // closes the listening socket too
        daemon = nullptr;
        // Nothing reads bodies any more; payloads still to be freed are freed now.
        if (bodies) bodies->shutdown();
        if (freeing) freeing->shutdown();
    }

    void release(CommandPayload payload) {
        TaskPool* pool = nullptr;
        {
            std::lock_guard lock(mutex);
            pool = freeing.get();
        }
        if (!pool) return;  // freed here: no large body was ever read
        // The task holds the payload itself, not a share of it: whichever
        // thread runs first, the freeing is the task's, and the trim gives
        // back what the freeing left. Refused once the bridge has stopped, it
        // is freed here.
        (void)pool->submit([payload = std::move(payload)]() mutable {
            { const CommandPayload gone = std::move(payload); }
            malloc_trim(0);
        });
    }
};

namespace {

BridgeServer::Core& core_of(void* cls) { return *static_cast<BridgeServer::Core*>(cls); }

// The library's callbacks: nothing thrown (no memory, no thread) may unwind
// through its C frames, so each catches at its edge.

void* on_request_line(void* cls, const char*, MHD_Connection* connection) noexcept {
    try {
        return core_of(cls).on_request_line(connection);
    } catch (...) {
        return nullptr;  // on_request then ends the connection
    }
}

MHD_Result on_request(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                      const char* upload, std::size_t* upload_size, void** request) noexcept {
    if (!*request) return MHD_NO;
    auto& r = *static_cast<BridgeRequest*>(*request);
    try {
        return core_of(cls).handle(r, connection, url, method, upload, upload_size);
    } catch (...) {
        return core_of(cls).handle_failed(r, connection, std::current_exception());
    }
}

void on_completed(void* cls, MHD_Connection*, void** request, MHD_RequestTerminationCode) noexcept {
    try {
        if (*request) core_of(cls).on_completed(static_cast<BridgeRequest*>(*request));
    } catch (...) {
    }
    *request = nullptr;
}

void on_connection(void* cls, MHD_Connection* connection, void**, MHD_ConnectionNotificationCode code) noexcept {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    try {
        if (code == MHD_CONNECTION_NOTIFY_CLOSED) return core_of(cls).on_connection_closed(connection);
        if (!info) return;
        // Replies are small writes: without this each would wait for the client's
        // delayed acknowledgement of the one before.
        const int yes = 1;
        setsockopt(info->connect_fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        core_of(cls).on_connection_started(connection, info->connect_fd);
    } catch (...) {
        // Not counted, so not kept: the library closes a connection whose socket is shut.
        if (code == MHD_CONNECTION_NOTIFY_STARTED && info) shutdown(info->connect_fd, SHUT_RDWR);
    }
}

}  // namespace

Result<std::unique_ptr<BridgeServer>> BridgeServer::start(BridgeOptions options, CommandSink sink) {
    auto core = std::make_shared<Core>();
    core->options = std::move(options);
    core->sink = std::move(sink);
    auto token = random_token();
    if (!token) return forward_error(token);
    core->token = std::move(*token);
    auto code = random_token();
    if (!code) return forward_error(code);
    core->page_code = std::move(*code);

    const std::string where =
        core->options.port ? "127.0.0.1:" + std::to_string(*core->options.port) : std::string("127.0.0.1");
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return unexpected("cannot listen on " + where);
    // No SO_REUSEPORT: under it a second program could bind the same port and
    // take half of the requests. A port in use must be an error instead.
    const int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(core->options.port.value_or(0)));
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, SOMAXCONN) != 0) {
        close(fd);
        return unexpected("cannot listen on " + where);
    }
    socklen_t length = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    core->port = ntohs(addr.sin_port);
    core->url = "http://127.0.0.1:" + std::to_string(core->port);
    core->rules = {core->token, kMaxCommandBodyBytes, static_cast<std::uint16_t>(core->port),
                   core->options.command_body_limit};

    core->watch_fd = epoll_create1(EPOLL_CLOEXEC);
    core->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.fd = core->wake_fd;
    if (core->watch_fd < 0 || core->wake_fd < 0 || epoll_ctl(core->watch_fd, EPOLL_CTL_ADD, core->wake_fd, &wake) != 0) {
        close(fd);
        return unexpected("cannot serve on " + where);
    }

    // The library takes a copy of the socket. On some of its failure paths it
    // closes what it was given and on others not, and says nothing of which:
    // its copy is closed here only while that number is still our socket
    // (ours, still open, keeps the socket's identity from being reused).
    const int given = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (given < 0) {
        close(fd);
        return unexpected("cannot serve on " + where);
    }
    Core* cls = core.get();
    core->daemon = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr, nullptr, &on_request,
        cls, MHD_OPTION_LISTEN_SOCKET, given, MHD_OPTION_CONNECTION_LIMIT,
        static_cast<unsigned>(core->options.max_connections) + kSpareConnections, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
        kConnectionMemory, MHD_OPTION_CONNECTION_TIMEOUT, kIdleTimeoutSeconds, MHD_OPTION_URI_LOG_CALLBACK,
        &on_request_line, cls, MHD_OPTION_NOTIFY_COMPLETED, &on_completed, cls, MHD_OPTION_NOTIFY_CONNECTION,
        &on_connection, cls, MHD_OPTION_UNESCAPE_CALLBACK, &unescape, cls,
        // Strict reading: an HTTP/1.1 request without Host is refused.
        MHD_OPTION_STRICT_FOR_CLIENT, 1, MHD_OPTION_END);
    if (!core->daemon) {
        struct stat ours {}, theirs {};
        if (fstat(fd, &ours) == 0 && fstat(given, &theirs) == 0 && ours.st_dev == theirs.st_dev &&
            ours.st_ino == theirs.st_ino)
            close(given);
        close(fd);
        return unexpected("cannot serve on " + where);
    }
    close(fd);  // the library's copy listens; MHD_stop_daemon closes it
    std::unique_ptr<BridgeServer> bridge(new BridgeServer(core));
    // Listening already: a client that reads the file can connect at once.
    if (auto written = core->write_info(); !written) {
        core->stop();
        return forward_error(written);
    }
    try {
        core->watchdog = std::thread([cls] { cls->watch(); });
    } catch (const std::system_error&) {
        core->stop();
        return unexpected("cannot serve on " + where + ": no thread for the watchdog");
    }
    log_record(LogLevel::Info, "desktop_lib", "command bridge listening on " + core->url);
    return bridge;
}

const std::string& BridgeServer::url() const { return core_->url; }
const std::string& BridgeServer::token() const { return core_->token; }
std::string BridgeServer::page() const {
    std::lock_guard lock(core_->mutex);
    return core_->page_address();
}
int BridgeServer::port() const { return core_->port; }

void BridgeServer::publish(std::string_view event, std::string_view payload_json) {
    core_->publish(event, payload_json);
}

void BridgeServer::release(CommandPayload payload) { core_->release(std::move(payload)); }

void BridgeServer::stop() {
    if (!core_->daemon) return;
    core_->stop();
    // Only our own file: never one that a newer bridge wrote.
    const fs::path& info_file = core_->options.info_file;
    if (!info_file.empty() && read_whole_file(info_file.c_str()).find(core_->token) != std::string::npos)
        unlink(info_file.c_str());
}

BridgeServer::~BridgeServer() { stop(); }

}  // namespace kelvara
