#pragma once
// A clock whose time the test sets, and whose sleeps last until the test lets
// them end (or the run is stopped), so a worker loop can be stepped tick by tick.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/clock.h"

namespace kelvara {

class FakeClock final : public Clock {
public:
    explicit FakeClock(Instant start) : now_(start) {}

    Instant now() override;
    // Blocks until wake_sleepers is called or until `stop` fires; the time
    // stays where the test put it. Every pause asked for is remembered.
    bool sleep(std::chrono::milliseconds pause, StopSignal& stop) override;

    void set(Instant t);
    void advance(std::chrono::nanoseconds d);

    // Ends every sleep in progress as if its pause had passed; sleeps that
    // begin afterwards wait for the next call.
    void wake_sleepers();
    // Number of threads inside sleep right now.
    int sleepers() const;
    // Wait (in real time, at most `timeout`) until exactly `n` threads sleep,
    // or until `n` sleeps have begun since the clock was made.
    bool wait_for_sleepers(int n, std::chrono::milliseconds timeout) const;
    bool wait_for_sleeps(std::size_t n, std::chrono::milliseconds timeout) const;
    std::vector<std::chrono::milliseconds> pauses() const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Instant now_;
    std::uint64_t wakes_ = 0;
    int sleepers_ = 0;
    std::vector<std::chrono::milliseconds> pauses_;
};

}  // namespace kelvara
