#pragma once
// The desktop back end's event loop: GLib's default main context, iterated on
// the main thread until an exit is requested. Closures posted from any thread
// wait in a queue of their own and run one after another from one idle
// source, so that they keep their order and the loop can drop them at its end
// (their destructors then run on the main thread, and pending command replies
// answer with an error). Shared by everything that may still post after the
// application object is gone (command replies finished by a worker thread).
#include <functional>

#include <glib.h>

#include "shell/core/closure_queue.h"

namespace kelvara {

class GlibLoop : public ClosureQueue {
public:
    GlibLoop() = default;
    ~GlibLoop();
    GlibLoop(const GlibLoop&) = delete;
    GlibLoop& operator=(const GlibLoop&) = delete;

    // False once the loop has ended: the closure is dropped at once.
    bool post(std::function<void()> fn);
    // Ends the loop at its next turn; the first status holds. Any thread, also
    // before run (the loop then does not start).
    void quit(int status);
    // Iterates the default main context until quit, then drops what is still
    // queued. Call once, on the main thread.
    int run();

private:
    static gboolean on_idle(gpointer self);
    gboolean drain();
    void remove_source();  // under the lock

    GSource* source_ = nullptr;  // the idle source while closures wait
};

}  // namespace kelvara
