/*
 * Runs callbacks through report() and pins their order, the error that comes back, and what a
 * subscription made during a report does.
 */
#include "support/change_signal.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvara {
namespace {

TEST(ChangeSignal, EverySubscriberRunsAndTheFirstFailureIsTheResult) {
    ChangeSignal signal;
    EXPECT_TRUE(signal.report());  // nobody listens

    std::string ran;
    signal.subscribe([&]() -> Result<void> { ran += 'a'; return {}; });
    signal.subscribe([&]() -> Result<void> { ran += 'b'; return unexpected("tray gone"); });
    signal.subscribe([&]() -> Result<void> { ran += 'c'; return unexpected("second"); });
    const Result<void> reported = signal.report();
    ASSERT_FALSE(reported);
    EXPECT_EQ(reported.error(), "tray gone");
    EXPECT_EQ(ran, "abc");
}

TEST(ChangeSignal, ASubscriberMaySubscribeWhileReported) {
    ChangeSignal signal;
    int late = 0;
    signal.subscribe([&]() -> Result<void> {
        // Each report adds another inner subscriber. The second report runs the one added by the
        // first, while the one it adds itself waits, so late is 1 and not 2.
        signal.subscribe([&]() -> Result<void> { ++late; return {}; });
        return {};
    });
    EXPECT_TRUE(signal.report());
    EXPECT_EQ(late, 0);  // joins from the next report on
    EXPECT_TRUE(signal.report());
    EXPECT_EQ(late, 1);
}

}  // namespace
}  // namespace kelvara
