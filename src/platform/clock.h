#pragma once
// The wall clock and the workers' sleep, behind an interface so that a test can
// set the time of each tick and decide when a sleeping worker wakes.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "support/time_text.h"

namespace kelvara {

// One run's stop signal. Firing it wakes every sleep waiting on it at once and
// keeps it fired, so a sleep that begins afterwards returns at once too. Each
// start of a worker gets a fresh signal: stopping one run never disturbs the next.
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

class Clock {
public:
    virtual ~Clock() = default;
    // The current UTC time.
    virtual Instant now() = 0;
    // Sleeps for `pause`, or less when `stop` fires first; true when stopped.
    virtual bool sleep(std::chrono::milliseconds pause, StopSignal& stop) = 0;
};

// The system's clock and a real sleep.
class SystemClock final : public Clock {
public:
    Instant now() override;
    bool sleep(std::chrono::milliseconds pause, StopSignal& stop) override;
};

std::shared_ptr<Clock> system_clock();

}  // namespace kelvara
