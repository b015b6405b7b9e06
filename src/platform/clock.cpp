#include "platform/clock.h"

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

Instant SystemClock::now() { return now_utc(); }

bool SystemClock::sleep(std::chrono::milliseconds pause, StopSignal& stop) { return stop.wait_for(pause); }

std::shared_ptr<Clock> system_clock() { return std::make_shared<SystemClock>(); }

}  // namespace kelvara
