#pragma once
// One run's stop signal: a worker's sleeps wait on it, and firing it wakes
// them at once.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kelvara {

// Firing it wakes every sleep waiting on it at once and keeps it fired, so a
// sleep that begins afterwards returns at once too. Each start of a worker gets
// a fresh signal: stopping one run never disturbs the next.
class StopSignal {
public:
    void fire();
    bool fired() const;
    // Waits until fired or until `d` has passed; true when fired.
    bool wait_for(std::chrono::nanoseconds d);

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool fired_ = false;
};

}  // namespace kelvara
