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
// Each command is handed to the main loop through the sink and the request
// waits for its reply. Every other path serves the page's embedded files, under
// the same content security policy as the desktop window (page_response.h): a
// browser opening {url}/#token={token} gets the working page, which takes the
// token from the fragment (never sent in a request).
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "shell/page_response.h"
#include "shell/shell.h"
#include "support/result.h"

namespace httplib {
class Server;
}

namespace kelvara {

struct BridgeOptions {
    std::optional<int> port;               // none: a free one
    std::filesystem::path info_file;       // bridge.json; empty: not written
    std::size_t max_event_streams = 8;     // beyond it /events answers 503
    // The page's files are served to GET and HEAD under every other path,
    // without a token (a browser's navigation cannot carry one); null: 404.
    const AppContext* page = nullptr;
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

    struct Stream;

private:
    BridgeServer() = default;
    void install_routes();

    BridgeOptions options_;
    CommandSink sink_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    std::string url_;
    std::string token_;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> listening_done_{false};

    std::mutex streams_mutex_;
    std::vector<std::shared_ptr<Stream>> streams_;
};

}  // namespace kelvara
