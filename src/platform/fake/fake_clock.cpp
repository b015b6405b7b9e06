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
    // The stop signal has its own lock and condition variable, so poll it with a
    // short wait here; the release path wakes at once through changed_.
    while (released_ == 0) {
        if (stop.fired()) {
            --sleepers_;
            changed_.notify_all();
            return true;
        }
        changed_.wait_for(lock, std::chrono::milliseconds(1));
    }
    --released_;
    --sleepers_;
    changed_.notify_all();
    return false;
}

void FakeClock::set(Instant t) {
    std::lock_guard lock(mutex_);
    now_ = t;
}

void FakeClock::advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mutex_);
    now_ += d;
}

void FakeClock::release_sleeps(int n) {
    {
        std::lock_guard lock(mutex_);
        released_ += n;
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
