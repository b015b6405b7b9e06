#pragma once
// The headless back end's event loop: a queue of closures run one after
// another on the thread that calls run(). Posting is safe from any thread.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace kelvara {

class MainLoop {
public:
    // False once the loop has ended: the closure is dropped at once.
    bool post(std::function<void()> fn);
    // Ends the loop after the closure that runs now; the first status holds.
    void quit(int status);
    // Runs closures until quit. Closures still queued then are dropped (their
    // destructors run, so pending command replies answer with an error).
    int run();
    bool ended() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool quit_ = false;
    bool ended_ = false;
    int status_ = 0;
};

}  // namespace kelvara
