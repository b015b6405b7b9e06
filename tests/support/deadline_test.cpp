#include "support/deadline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "support/stop_signal.h"

namespace kelvara {
namespace {

using namespace std::chrono_literals;

TEST(Deadline, APassedLimitEndsTheWaitItGuardsOnce) {
    std::atomic<int> expiries{0};
    StopSignal blocking_call;
    {
        Deadline deadline(20ms, [&] {
            ++expiries;
            blocking_call.fire();
        });
        // Stands for a call that never answers by itself.
        EXPECT_TRUE(blocking_call.wait_for(1h));
        EXPECT_TRUE(deadline.expired());
    }
    EXPECT_EQ(expiries.load(), 1);
}

TEST(Deadline, AGuardGoneBeforeItsLimitRunsNothingAndDoesNotWaitForIt) {
    std::atomic<int> expiries{0};
    {
        // A test that hangs here for an hour has found the fault.
        Deadline deadline(1h, [&] { ++expiries; });
        EXPECT_FALSE(deadline.expired());
    }
    EXPECT_EQ(expiries.load(), 0);
}

}  // namespace
}  // namespace kelvara
