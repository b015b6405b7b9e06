#pragma once
// Counting a worker's loops that still run, so that whoever stops the worker
// can wait for them to end before the state they touch goes away.
#include <atomic>
#include <chrono>

namespace kelvara {

// One count of `loops` for as long as it lives: a loop holds one while it runs.
class LiveLoop {
public:
    explicit LiveLoop(std::atomic<int>& loops) : loops_(loops) { ++loops_; }
    ~LiveLoop() { --loops_; }
    LiveLoop(const LiveLoop&) = delete;
    LiveLoop& operator=(const LiveLoop&) = delete;

private:
    std::atomic<int>& loops_;
};

// Waits until no loop counted in `loops` runs; false when one still does at
// `timeout`. A stopped loop wakes at once; only a tick in progress can keep it
// a moment.
bool wait_for_live_loops(const std::atomic<int>& loops, std::chrono::milliseconds timeout);

}  // namespace kelvara
