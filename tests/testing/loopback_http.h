#pragma once
// HTTP on the loopback interface for tests: a plain client, and a server of
// the test's own on a port the system picks.
#include <httplib.h>

#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "testing/no_copy.h"

namespace kelvara::testing {

struct HttpReply {
    long status = 0;  // 0: no reply
    std::string body;
    nlohmann::json json() const;  // null when the body is not JSON
};

// Plain HTTP for tests, no redirects followed, 30 seconds at the most; the
// body (when given) is sent with `content_type`, and `bearer` (when given) as
// the Authorization header.
HttpReply http_call(std::string_view method, const std::string& url, const std::string& body,
                    const std::string& content_type, const std::string& bearer = {});
// The same with a JSON body, or none.
HttpReply http_call(std::string_view method, const std::string& url, const nlohmann::json* body = nullptr,
                    const std::string& bearer = {});

// An HTTP server on 127.0.0.1 that answers on a thread of its own from
// start() until stop() or the object goes. Routes are added to routes()
// before start().
class LoopbackServer : NoCopy {
public:
    LoopbackServer() = default;
    ~LoopbackServer() { stop(); }

    httplib::Server& routes() { return server_; }

    // Binds a free port and returns once the server listens.
    void start();
    // Ends the server and waits for its thread; answers in progress finish first.
    void stop();

    int port() const { return port_; }
    // "http://127.0.0.1:PORT".
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace kelvara::testing
