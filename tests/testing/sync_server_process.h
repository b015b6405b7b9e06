#pragma once
// Starts the test sync server (tests/sync-server/server.js) as a child process on
// a free loopback port, talks to its control interface, and stops it again.
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/child_process.h"
#include "testing/loopback_http.h"
#include "testing/no_copy.h"
#include "testing/temp_dir.h"

namespace kelvara::testing {

class SyncServerProcess : NoCopy {
public:
    // Starts `node script --port P --port-file F --exit-with-stdin` (P 0: a free
    // port); throws std::runtime_error when it does not come up.
    explicit SyncServerProcess(const std::string& script_path, int port = 0);
    ~SyncServerProcess();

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
    TempDir dir_;
    ChildProcess node_;
    int stdin_fd_ = -1;
    std::string url_;
};

#ifdef KELVARA_SOURCE_DIR
inline std::string sync_server_script() { return KELVARA_SOURCE_DIR "/tests/sync-server/server.js"; }

// A suite that shares one test sync server, reset before each of its tests.
class SyncServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = std::make_unique<SyncServerProcess>(sync_server_script()); }
    static void TearDownTestSuite() { server_.reset(); }
    void SetUp() override { server_->control("POST", "/reset"); }

    static inline std::unique_ptr<SyncServerProcess> server_;
};
#endif

}  // namespace kelvara::testing
