/*
 * Runs posted closures on the default main context through one idle source, which exists only
 * while closures wait. `post` attaches it, `drain` drops it once the queue is empty, and `mutex_`
 * guards both the queue and the pointer.
 */
#include "shell/gtk/glib_loop.h"

#include <utility>

namespace kelvara {

GlibLoop::~GlibLoop() {
    std::lock_guard lock(mutex_);
    remove_source();
}

void GlibLoop::remove_source() {
    if (!source_) return;
    g_source_destroy(source_);
    g_source_unref(source_);
    source_ = nullptr;
}

bool GlibLoop::post(std::function<void()> fn) {
    return push(std::move(fn), [this] {
        if (source_) return;
        source_ = g_idle_source_new();
        // An idle source starts at a lower priority, where steady input could hold closures back.
        g_source_set_priority(source_, G_PRIORITY_DEFAULT);
        g_source_set_callback(source_, &GlibLoop::on_idle, this, nullptr);
        g_source_attach(source_, nullptr);
    });
}

gboolean GlibLoop::on_idle(gpointer self) { return static_cast<GlibLoop*>(self)->drain(); }

gboolean GlibLoop::drain() {
    // What was queued when this turn began; later posts wait for the next turn,
    // so that input and redraws get their turns in between.
    std::size_t count = 0;
    {
        std::lock_guard lock(mutex_);
        count = queue_.size();
    }
    for (; count > 0; --count) {
        std::function<void()> fn;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty() || quit_) break;
            fn = std::move(queue_.front());
            queue_.pop_front();
        }
        // Runs unlocked, so that the closure can itself post.
        fn();
    }
    std::lock_guard lock(mutex_);
    if (!queue_.empty() && !quit_) return G_SOURCE_CONTINUE;
    // Returning G_SOURCE_REMOVE destroys the source; this gives up our own reference, and the null
    // lets the next post attach a new one.
    g_source_unref(source_);
    source_ = nullptr;
    return G_SOURCE_REMOVE;
}

void GlibLoop::quit(int status) {
    if (request_quit(status)) g_main_context_wakeup(nullptr);
}

int GlibLoop::run() {
    while (!quit_requested()) g_main_context_iteration(nullptr, TRUE);
    return end([this] { remove_source(); });
}

}  // namespace kelvara
