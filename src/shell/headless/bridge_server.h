#pragma once
// The headless back end's command bridge: a loopback HTTP endpoint through
// which tests, the page's browser tests and anyone on the same account drive
// every command from outside.
//
//   POST {url}/ipc/{command}   body: the JSON arguments (empty body: {}), or raw
//                              bytes with Content-Type application/octet-stream
//       200 + the JSON reply, or 400 + the error text as a JSON string
//   GET  {url}/events          server-sent events: "event: {name}" and
//                              "data: {JSON payload}" for every event to the page
//
// It listens on 127.0.0.1 only. Every request to /ipc and /events must carry
// the bridge's token as "Authorization: Bearer {token}" (compared in constant
// time; 401 otherwise). /events also takes it as the query parameter "token",
// because a browser's EventSource cannot set headers; the bridge never logs
// URLs, so the token does not reach a log. A request with an Origin header
// other than the bridge's own origin is refused (403), so a web page in the
// user's browser cannot drive it. The URL and the token (32 random bytes in
// hex) are written to `bridge.json` = {"url": …, "token": …}, mode 0600, in
// the private runtime folder; argument bodies and the token are never logged.
//
// A request is judged from its head alone (framing, Origin, token, body size)
// before one byte of its body is read; a refused body is never read into
// memory. One thread serves every client through one poll, so a slow client
// holds a slot and never a thread: reading a request has a deadline
// (`request_deadline`, then 408), and everyone else is answered meanwhile.
//
// Each command is handed to the main loop through the sink; the thread that
// replies writes the answer itself. Every other path serves the page's embedded files, under
// the same content security policy as the desktop window (page_response.h): a
// browser opening {url}/#token={token} gets the working page, which takes the
// token from the fragment (never sent in a request).
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "shell/core/command.h"
#include "shell/headless/http_head.h"
#include "shell/core/page_response.h"
#include "support/result.h"

namespace kelvara {

struct BridgeOptions {
    std::optional<int> port;               // none: a free one
    std::filesystem::path info_file;       // bridge.json; empty: not written
    std::size_t max_event_streams = 8;     // beyond it /events answers 503
    // The page's files are served to GET and HEAD under every other path,
    // without a token (a browser's navigation cannot carry one); null: 404.
    const AppContext* page = nullptr;
    // From the first byte of a request to its last: a client slower than that
    // is answered 408 and closed.
    std::chrono::milliseconds request_deadline{5000};
};

class BridgeServer {
public:
    using CommandSink = std::function<void(std::string command, CommandPayload payload, CommandReply reply)>;

    static Result<std::unique_ptr<BridgeServer>> start(BridgeOptions options, CommandSink sink);
    // Closes the event streams, stops the server, joins its threads and
    // removes bridge.json.
    ~BridgeServer();
    void stop();

    // One event to every open event stream.
    void publish(std::string_view event, std::string_view payload_json);

    const std::string& url() const { return url_; }
    const std::string& token() const { return token_; }
    int port() const { return port_; }

    BridgeServer(const BridgeServer&) = delete;
    BridgeServer& operator=(const BridgeServer&) = delete;

    // The largest request body taken: the arguments of one command. The
    // largest that any command can use is a focus blocklist at the store's
    // 4 MiB limit on its text (about 4.0 MiB of arguments); a page's activity
    // upload of 200 blocks sent through the web-request extension as a byte
    // list is about 1.3 MiB. Twice the blocklist leaves room without letting
    // a client make the program hold tens of megabytes per request.
    static constexpr std::size_t kMaxCommandBodyBytes = 8 * 1024 * 1024;

    struct Mailbox;
    struct Wire;
    struct Connection;

private:
    static constexpr std::size_t kMaxConnections = 256;
    static constexpr std::size_t kMaxHeadBytes = 16 * 1024;
    static constexpr std::size_t kMaxStreamBacklog = 1024 * 1024;
    static constexpr std::chrono::seconds kIdleTimeout{30};
    static constexpr std::chrono::seconds kWriteDeadline{10};
    static constexpr std::chrono::seconds kLinger{1};
    static constexpr std::chrono::seconds kHeartbeat{15};

    BridgeServer() = default;
    void serve();
    void on_ready(Connection& c, short revents);
    void advance(Connection& c);
    bool admit(Connection& c);
    bool authorized(const HttpHead& head, bool query_allowed) const;
    void handle(Connection& c, const HttpHead& head, std::string body);
    void refuse(Connection& c, int status, std::string_view text);
    void respond(Connection& c, std::string text, std::size_t already_sent = 0);
    void flush(Connection& c);
    void shut(Connection& c);

    BridgeOptions options_;
    CommandSink sink_;
    std::shared_ptr<Mailbox> mailbox_;
    int listen_fd_ = -1;
    std::thread thread_;
    std::string url_;
    std::string token_;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::size_t open_streams_ = 0;  // the bridge's thread only
};

}  // namespace kelvara
