#pragma once
// Starts the test sync server (tests/sync-server/server.js) as a child process on
// a free loopback port, talks to its control interface, and stops it again.
#include <sys/types.h>

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kelvara::test {

struct HttpReply {
    long status = 0;  // 0: no reply
    std::string body;
    nlohmann::json json() const;  // null when the body is not JSON
};

// Plain HTTP for tests, no redirects followed; a body is sent as JSON.
HttpReply http_call(std::string_view method, const std::string& url, const nlohmann::json* body = nullptr,
                    const std::string& bearer = {});

class SyncServerProcess {
public:
    // Starts `node script --port 0 --port-file F --exit-with-stdin`; throws
    // std::runtime_error when it does not come up.
    explicit SyncServerProcess(const std::string& script_path);
    ~SyncServerProcess();
    SyncServerProcess(const SyncServerProcess&) = delete;
    SyncServerProcess& operator=(const SyncServerProcess&) = delete;

    // "http://127.0.0.1:PORT", no trailing "/".
    const std::string& url() const { return url_; }

    // Calls under /__control; throws when the answer is not 200.
    nlohmann::json control(std::string_view method, std::string_view path, const nlohmann::json& body = nullptr);
    // Seeds one user and answers the token issued for it.
    std::string seed_user(const nlohmann::json& user);
    // The API requests the server has seen since the last clear.
    nlohmann::json requests();
    void clear_requests();
    // Queues one fault (see tests/sync-server/README.md).
    void fault(const nlohmann::json& fault);

    void stop();

private:
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    std::string dir_;
    std::string url_;
};

#ifdef KELVARA_SOURCE_DIR
inline std::string sync_server_script() { return KELVARA_SOURCE_DIR "/tests/sync-server/server.js"; }
#endif

}  // namespace kelvara::test
