#include "platform/fake/fake_clock.h"

namespace kelvara {

Instant FakeClock::now() {
    std::lock_guard lock(mutex_);
    return now_;
}

bool FakeClock::sleep(std::chrono::milliseconds pause, StopSignal& stop) {
    std::unique_lock lock(mutex_);
    pauses_.push_back(pause);
    ++sleepers_;
    changed_.notify_all();
    const std::uint64_t entered = wakes_;
    // The stop signal has its own lock and condition variable, so it is polled
    // with a short wait here; wake_sleepers wakes at once through changed_.
    bool stopped = false;
    while (wakes_ == entered && !stopped) {
        stopped = stop.fired();
        if (!stopped) changed_.wait_for(lock, std::chrono::milliseconds(1));
    }
    --sleepers_;
    changed_.notify_all();
    return stopped;
}

void FakeClock::set(Instant t) {
    std::lock_guard lock(mutex_);
    now_ = t;
}

void FakeClock::advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mutex_);
    now_ += d;
}

void FakeClock::wake_sleepers() {
    {
        std::lock_guard lock(mutex_);
        ++wakes_;
    }
    changed_.notify_all();
}

int FakeClock::sleepers() const {
    std::lock_guard lock(mutex_);
    return sleepers_;
}

bool FakeClock::wait_for_sleepers(int n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return sleepers_ == n; });
}

bool FakeClock::wait_for_sleeps(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return pauses_.size() >= n; });
}

std::vector<std::chrono::milliseconds> FakeClock::pauses() const {
    std::lock_guard lock(mutex_);
    return pauses_;
}

}  // namespace kelvara
