/*
 * Polls a condition with growing pauses until it holds or the time is up.
 */
#include "testing/wait.h"

#include <algorithm>
#include <thread>

namespace kelvara::testing {

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto pause = std::chrono::milliseconds(1);
    while (!done()) {
        // The condition may have come true since the last check, so it gets one more.
        if (std::chrono::steady_clock::now() >= deadline) return done();
        std::this_thread::sleep_for(pause);
        // The pauses run 1, 2, 4, 8, 16 and then 20 ms.
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace kelvara::testing
