#include "platform/clock.h"

namespace kelvara {

Instant SystemClock::now() { return now_utc(); }

bool SystemClock::sleep(std::chrono::milliseconds pause, StopSignal& stop) { return stop.wait_for(pause); }

std::shared_ptr<Clock> system_clock() { return std::make_shared<SystemClock>(); }

}  // namespace kelvara
