#pragma once
// The web-request extension: HTTP requests that the page hands to the native
// side, carried out with libcurl on a small task pool of its own so the main
// thread never waits for the network. Only destinations that the window's
// web-request scope grants (config/permissions.h) are reached, redirects
// included: a redirect to any other destination fails the request.
//
// Commands (rid: the number that names one request and then its response):
//   "plugin:http|fetch" {"clientConfig": {"method": text (default "GET"),
//        "url": text, "headers": [[name, value], …], "data": null | [byte, …] |
//        text, "maxRedirections": count (default 20), "connectTimeout": ms}}
//        -> rid; the transfer starts at once
//   "plugin:http|fetch_send" {"rid"} -> {"status", "statusText", "url" (after
//        redirects), "headers": [[name, value], …], "rid"} once the response
//        has arrived; a failed transfer rejects with its error text
//   "plugin:http|fetch_read_body" {"rid"} -> the body as an array of byte
//        values (after fetch_send); the request is then forgotten
//   "plugin:http|fetch_cancel" {"rid"} -> null: aborts the transfer; a pending
//        fetch_send rejects with "Request cancelled"
//   "plugin:http|fetch_cancel_body" {"rid"} -> null: forgets the response
//
// Bodies above `max_body_bytes` fail the request. Without a connect timeout
// from the page, connecting may take 30 s; a transfer that moves no byte for
// `stall_seconds` fails, so a silent server cannot hold a worker for ever.
// Request bodies, headers and URLs are never logged.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shell/core/extension.h"
#include "support/result.h"

namespace kelvara {

class TaskPool;

struct WebRequestOptions {
    std::size_t threads = 2;
    std::size_t max_body_bytes = 16 * 1024 * 1024;
    std::size_t default_max_redirects = 20;
    std::chrono::milliseconds default_connect_timeout{30000};
    long stall_seconds = 60;
};

class WebRequestExtension : public Extension {
public:
    explicit WebRequestExtension(WebRequestOptions options = {});
    ~WebRequestExtension() override;
    std::string_view name() const override { return "http"; }
    Result<StartDecision> initialize(App& app) override;
    void shut_down(App& app) override;
    bool handle_command(App& app, CommandCall& call) override;
    // A fetch carries the request's body (the page's uploads): as much as the
    // transport takes; the others a request id.
    std::size_t command_body_limit(std::string_view command) const override;

    struct Request;

private:
    void fetch(App& app, CommandCall& call);
    void send(CommandCall& call);
    void read_body(CommandCall& call);
    void cancel(CommandCall& call, bool body);
    // The request the call names by its rid.
    Result<std::shared_ptr<Request>> find(const CommandCall& call);

    WebRequestOptions options_;
    std::unique_ptr<TaskPool> pool_;
    std::mutex mutex_;
    std::uint64_t next_rid_ = 1;
    std::map<std::uint64_t, std::shared_ptr<Request>> requests_;
};

}  // namespace kelvara
