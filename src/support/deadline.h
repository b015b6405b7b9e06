#pragma once
// A limit on a blocking call that can only be ended from outside: when the
// limit passes before the guard goes, `on_expiry` runs once, on a thread of
// the guard's own (GLib's synchronous calls end at once when their
// GCancellable is cancelled, from any thread). Going before the limit runs
// nothing and returns at once.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace kelvara {

class Deadline {
public:
    // Where no thread can be had, the call goes unbounded and nothing runs.
    Deadline(std::chrono::milliseconds limit, std::function<void()> on_expiry);
    ~Deadline();
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    // Whether the limit passed (and `on_expiry` ran or is running).
    bool expired() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable done_changed_;
    bool done_ = false;
    bool expired_ = false;
    std::thread timer_;
};

}  // namespace kelvara
