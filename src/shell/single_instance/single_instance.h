#pragma once
// One running copy per user. The running copy holds an flock on
// "instance.lock" and listens on the Unix-domain socket "instance.sock", both
// in the application's private runtime folder ($XDG_RUNTIME_DIR/{identifier},
// mode 0700). A second copy finds the lock taken, sends its arguments and
// working directory over the socket, waits for the running copy's "ok" and
// ends. The lock dies with its process, so a socket file left behind by a
// crashed copy is stale by definition: the next copy to take the lock removes
// it and binds anew.
//
// The running copy accepts a hand-over only from a peer of the same user
// (SO_PEERCRED) and only up to a bounded size; anything else is dropped
// unanswered. Wire form: "kelvara-handover-1", then the working directory and
// each argument, every field ended by a NUL byte (arguments cannot hold NUL).
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/result.h"

namespace kelvara {

struct HandOver {
    std::vector<std::string> args;  // program path first
    std::string cwd;
    bool operator==(const HandOver&) const = default;
};

struct SingleInstanceOptions {
    std::size_t max_bytes = 64 * 1024;
    std::chrono::milliseconds io_timeout{2000};
    // How long a second copy waits for a running copy that holds the lock but
    // is not listening yet (it is starting).
    std::chrono::milliseconds connect_wait{3000};
    // The peer user accepted; none means this process's own.
    std::optional<uid_t> accepted_uid;
};

std::string encode_hand_over(const HandOver& message);
std::optional<HandOver> decode_hand_over(std::string_view bytes);

class SingleInstance {
public:
    // Called on the listener thread for every accepted hand-over.
    using Receiver = std::function<void(HandOver)>;

    // Takes the lock in `dir` and starts listening. Null (not an error) when
    // another copy holds the lock.
    static Result<std::unique_ptr<SingleInstance>> acquire(const std::filesystem::path& dir, Receiver receiver,
                                                           SingleInstanceOptions options = {});
    // Stops listening, removes the socket, then releases the lock.
    ~SingleInstance();
    void stop();

    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

private:
    SingleInstance() = default;
    void listen_loop();
    void serve(int fd);

    Receiver receiver_;
    SingleInstanceOptions options_;
    uid_t accepted_uid_ = 0;
    std::filesystem::path socket_path_;
    int lock_fd_ = -1;
    int listen_fd_ = -1;
    int stop_read_fd_ = -1;
    int stop_write_fd_ = -1;
    std::thread thread_;
};

// The second copy's side: hands the message to the running copy in `dir`.
// Succeeds once the running copy confirmed it.
Result<void> hand_over(const std::filesystem::path& dir, const HandOver& message,
                       const SingleInstanceOptions& options = {});

}  // namespace kelvara
