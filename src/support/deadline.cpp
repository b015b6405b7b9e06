#include "support/deadline.h"

#include <system_error>
#include <utility>

namespace kelvara {

Deadline::Deadline(std::chrono::milliseconds limit, std::function<void()> on_expiry) {
    const auto until = std::chrono::steady_clock::now() + limit;
    try {
        timer_ = std::thread([this, until, on_expiry = std::move(on_expiry)] {
            {
                std::unique_lock lock(mutex_);
                if (done_changed_.wait_until(lock, until, [this] { return done_; })) return;
                expired_ = true;
            }
            // Outside the lock: the cancelled call may end, and its owner
            // destroy this guard, while this still runs; the destructor joins.
            on_expiry();
        });
    } catch (const std::system_error&) {
        // No thread: the call it guards runs without a limit.
    }
}

Deadline::~Deadline() {
    {
        std::lock_guard lock(mutex_);
        done_ = true;
    }
    done_changed_.notify_all();
    if (timer_.joinable()) timer_.join();
}

bool Deadline::expired() const {
    std::lock_guard lock(mutex_);
    return expired_;
}

}  // namespace kelvara
