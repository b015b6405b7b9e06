#pragma once
// The headless back end's event loop: a queue of closures run one after
// another on the thread that calls run(). Posting is safe from any thread.
#include <condition_variable>
#include <functional>

#include "shell/core/closure_queue.h"

namespace kelvara {

class MainLoop : public ClosureQueue {
public:
    // False once the loop has ended: the closure is dropped at once.
    bool post(std::function<void()> fn);
    // Ends the loop after the closure that runs now; the first status holds.
    void quit(int status);
    // Runs closures until quit. Closures still queued then are dropped (their
    // destructors run, so pending command replies answer with an error).
    int run();

private:
    std::condition_variable wake_;
};

}  // namespace kelvara
