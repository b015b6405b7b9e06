#pragma once
// The background thread of one piece of state (the tracker, the focus monitor,
// the tray's refresh), started and stopped as often as the user likes.
//
// Each start is a run with its own token and stop signal. Stopping ends the
// run and fires its signal, so its loop wakes at once; a loop that wakes late
// finds that its run is over and leaves alone whatever a newer run owns. So a
// stop followed at once by a start never leaves two loops at work. The exit
// path joins what is left with a bounded wait.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/result.h"
#include "support/stop_signal.h"

namespace kelvara {

class Worker {
public:
    // Token 0 is no run: work called directly (tests, benchmarks) is tied to
    // no run and may always touch the state.
    static constexpr std::uint64_t kNoRun = 0;

    struct Run {
        std::uint64_t token = kNoRun;
        std::shared_ptr<StopSignal> stop;
    };

    Worker() = default;
    // Joins the threads that are left; a thread that drops the last reference
    // to its owner (and so ends up here) is let go instead.
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Starts a run unless one is going: true when it started, false when one
    // was going already. `before_thread` runs once the run exists and before
    // its thread does (the owner clears what a new run must not find). When
    // the thread cannot be created the run ends again, so that a later start
    // tries anew, and the error says why.
    Result<bool> start(std::function<void(const Run&)> body, const std::function<void()>& before_thread = {});

    // Ends the current run, if any, and wakes its loop.
    void stop();

    // Ends `run` unless a newer run replaced it, without waking anything: for a
    // loop that ends its own run.
    void end_run(std::uint64_t run);

    // Whether a run is going, and whether it is `run`.
    bool running() const;
    bool goes_on(std::uint64_t run) const;

    // The token of the run going now; kNoRun once stopped. Owners read it
    // inside their own locks, so that a loop whose run is over never touches
    // what a newer run owns.
    std::uint64_t current_run() const { return current_.load(); }
    bool owns(std::uint64_t run) const { return run == kNoRun || current_run() == run; }

    // Threads started and not yet ended, counted from the start call.
    int live_loops() const { return live_.load(); }

    // Waits (at most `timeout`) until every thread has ended and joins them.
    // Call it after stop. False when one is still at work at `timeout`.
    bool join(std::chrono::milliseconds timeout);

private:
    struct Thread {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> ended;
    };
    void join_ended();

    mutable std::mutex mutex_;
    bool running_ = false;
    std::uint64_t token_ = kNoRun;
    std::shared_ptr<StopSignal> stop_;
    std::atomic<std::uint64_t> current_{kNoRun};

    std::mutex live_mutex_;
    std::condition_variable live_changed_;
    std::atomic<int> live_{0};

    std::mutex threads_mutex_;
    std::vector<Thread> threads_;
};

// Worker threads keep SIGPIPE blocked for their whole life (every write they
// make checks its result), so that guards against it cost them nothing.
bool this_thread_keeps_sigpipe_blocked();

}  // namespace kelvara
