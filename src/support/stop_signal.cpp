/*
 * Keeps a flag that is never reset, changed under the mutex so that a waiter about to sleep cannot
 * miss the wake-up.
 */
#include "support/stop_signal.h"

namespace kelvara {

void StopSignal::fire() {
    {
        std::lock_guard lock(mutex_);
        fired_ = true;
    }
    cv_.notify_all();
}

bool StopSignal::fired() const {
    std::lock_guard lock(mutex_);
    return fired_;
}

bool StopSignal::wait_for(std::chrono::nanoseconds d) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, d, [this] { return fired_; });
}

}  // namespace kelvara
