/*
 * Polls the counter each millisecond until it reaches zero or a steady-clock deadline passes; the
 * count is tested first, so zero loops succeed even with no timeout.
 */
#include "support/live_loops.h"

#include <thread>

namespace kelvara {

bool wait_for_live_loops(const std::atomic<int>& loops, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (loops.load() > 0) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace kelvara
