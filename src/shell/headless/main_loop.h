#pragma once
// The headless back end's event loop: a queue of closures run one after
// another on the thread that calls run(). Posting is safe from any thread.
//
// Beside it, GLib's default main context runs on a thread of its own
// (DefaultContextThread): the desktop back end's loop runs that context, and
// libraries built on GLib count on someone running it. libsecret's shared
// Secret Service object learns there that the keyring's bus name has a new
// owner (a keyring started again), and the sources it leaves there after
// each call are released there.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <thread>

#include "shell/core/closure_queue.h"

// GLib's own declaration: this header keeps GLib's out of its includers.
typedef struct _GMainContext GMainContext;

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

// The process's one runner of GLib's default main context, shared by every
// holder (several apps may live in one test process): the first hold starts
// its thread, which owns the context while it runs; the last one to go stops
// and joins it. Where something else of the process owns the context
// already, that one runs it and the thread ends at once.
class DefaultContextThread {
public:
    static std::shared_ptr<DefaultContextThread> hold();
    ~DefaultContextThread();  // stops and joins the thread
    DefaultContextThread(const DefaultContextThread&) = delete;
    DefaultContextThread& operator=(const DefaultContextThread&) = delete;

private:
    DefaultContextThread();
    void run();

    std::atomic<bool> stop_{false};
    GMainContext* const context_;
    std::thread thread_;
};

}  // namespace kelvara
