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
// It listens on 127.0.0.1 only, and answers only requests whose Host is
// 127.0.0.1 or localhost with its port (403 otherwise), so that a page of
// another site whose name was pointed at 127.0.0.1 reads nothing. Every
// request to /ipc and /events must carry
// the bridge's token as "Authorization: Bearer {token}" (compared in constant
// time; 401 otherwise). /events also takes it as the query parameter "token",
// because a browser's EventSource cannot set headers; the bridge never logs
// URLs, so the token does not reach a log. A request with an Origin header
// other than the bridge's own origin under the name it was asked by (that of
// its Host) is refused (403), so a web page in the user's browser cannot
// drive it. The URL, the token (32 random bytes in hex)
// and the page's address are written to `bridge.json` = {"url": …, "token": …,
// "page": …}, mode 0600, in the private runtime folder; argument bodies, the
// token and the codes are never logged.
//
// A request is judged from its head alone (framing, Host, Origin, token, the
// body's size against what its command takes) before one byte of its body is
// read; a refused body is never read into memory. The HTTP library
// (libmicrohttpd) serves every client from one thread through one epoll set,
// so a slow client holds a slot and never a thread: reading a request has a
// deadline (`request_deadline`, then 408), and everyone else is answered
// meanwhile. A request without the token has the same deadline for all of
// its exchange, the delivery of its reply included: a client that never
// reads what it asked for is cut off then. Requests sent back to back on one
// connection are answered in order.
//
// Connections are few (`max_connections`): at the limit a newcomer takes the
// place of a connection that has shown no valid token, the one idle longest;
// only when there is none, of an idle one that has. So anyone on the machine
// can take slots, but never those of the page.
//
// Each command is handed to the main loop through the sink; a large body is
// read as JSON on the bridge's one body thread first (a few at once at most;
// beyond, 503 from the head), so that neither its parsing nor any command's
// work holds up another client's reply, and the parsed arguments are given
// back to release() to be freed on a thread of the bridge's too. Every other path serves the page's
// embedded files, under the same content security policy as the desktop
// window (page_response.h), each decompressed once and the same answer shared
// by every request for it.
//
// An event stream whose client has gone is noticed at once (the socket's
// hang-up is watched), so a closed tab's slot is free for the next one.
//
// A browser opens the page at its address `page` = {url}/?code={code}, whose
// code (32 random bytes in hex) is good once: the page trades it for the token
//   POST {url}/page-token   header "Kelvara-Page-Code: {code}", no body
//       200 + {"token": …}, or 403 for a used or unknown code
// and keeps the token for the tab's life. The token is never in an address,
// so it is in no browser history; a new code is drawn (and bridge.json
// rewritten) at each exchange, for the next tab. Opening an address whose
// code is used or unknown gets a 403 text in place of the page.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/core/command.h"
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
    // From a request's first line to the last byte of its body: a client
    // slower than that is answered 408 and closed. Without a token: to the
    // last byte of its reply.
    std::chrono::milliseconds request_deadline{5000};
    std::size_t max_connections = 256;
    // The most bytes a command's arguments can take (beyond: 413 from the
    // head); null: kMaxCommandBodyBytes for every command.
    CommandBodyLimit command_body_limit;
};

class BridgeServer {
public:
    // Called on the bridge's threads; it hands the command over and returns at
    // once. `large`: the payload came from a large body; once the command has
    // taken its arguments, give it to release() rather than free it there.
    using CommandSink =
        std::function<void(std::string command, CommandPayload payload, CommandReply reply, bool large)>;

    static Result<std::unique_ptr<BridgeServer>> start(BridgeOptions options, CommandSink sink);
    // Ends the event streams, answers commands still waiting with 503, stops
    // the server, joins its threads and removes bridge.json.
    ~BridgeServer();
    void stop();

    // One event to every open event stream.
    void publish(std::string_view event, std::string_view payload_json);
    // Frees a large payload on a thread of the bridge's and gives the memory
    // back to the system, so that the main loop does not spend its time on it.
    void release(CommandPayload payload);

    const std::string& url() const;
    const std::string& token() const;
    // The page's address for a browser: {url}/?code={one-time code}; it
    // changes each time a code is exchanged.
    std::string page() const;
    int port() const;

    BridgeServer(const BridgeServer&) = delete;
    BridgeServer& operator=(const BridgeServer&) = delete;

    // The largest request body taken, whatever the command: the web-request
    // extension's fetch carries the page's uploads as a byte list (200
    // activity blocks are about 1.3 MiB), and a focus blocklist at the store's
    // 4 MiB limit on its text about 4.0 MiB of arguments. Each command's own
    // limit (BridgeOptions::command_body_limit) is most often far less.
    static constexpr std::size_t kMaxCommandBodyBytes = 8 * 1024 * 1024;
    // Bodies larger than this are read on the body thread, and only this many
    // at once.
    static constexpr std::size_t kInlineParseBytes = 64 * 1024;
    static constexpr std::size_t kMaxLargeBodies = 4;
    // The largest request head: beyond it the answer is 431.
    static constexpr std::size_t kMaxHeadBytes = 16 * 1024;

    struct Core;

private:
    explicit BridgeServer(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    std::shared_ptr<Core> core_;
};

}  // namespace kelvara
