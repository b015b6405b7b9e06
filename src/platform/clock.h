#pragma once
// The wall clock and the workers' sleep, behind an interface so that a test can
// set the time of each tick and decide when a sleeping worker wakes.
#include <chrono>
#include <memory>

#include "support/stop_signal.h"
#include "support/time_text.h"

namespace kelvara {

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
