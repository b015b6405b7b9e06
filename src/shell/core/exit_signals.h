#pragma once
// SIGTERM and SIGINT end the program through its normal exit path (the exit
// hook stores the open block), for a logout as for Ctrl+C. The signal handler
// only writes the signal number into a pipe (async-signal-safe); a watcher
// thread reads it and calls the callback, which asks the loop to end. The
// handler resets itself after the first signal, so a second Ctrl+C ends a
// program that hangs in its exit path at once.
#include <functional>
#include <memory>
#include <thread>

#include "support/result.h"

namespace kelvara {

class ExitSignalWatcher {
public:
    using Callback = std::function<void(int signo)>;

    // One watcher per process at a time.
    static Result<std::unique_ptr<ExitSignalWatcher>> start(Callback on_signal);
    // Restores the previous handlers and joins the watcher thread.
    ~ExitSignalWatcher();

    ExitSignalWatcher(const ExitSignalWatcher&) = delete;
    ExitSignalWatcher& operator=(const ExitSignalWatcher&) = delete;

private:
    ExitSignalWatcher() = default;
    void watch();

    Callback on_signal_;
    int read_fd_ = -1;
    int write_fd_ = -1;
    std::thread thread_;
};

}  // namespace kelvara
