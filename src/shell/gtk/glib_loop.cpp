#include "shell/gtk/glib_loop.h"

#include <utility>

namespace kelvara {

GlibLoop::~GlibLoop() {
    std::lock_guard lock(mutex_);
    if (source_) {
        g_source_destroy(source_);
        g_source_unref(source_);
        source_ = nullptr;
    }
}

bool GlibLoop::post(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    if (ended_) return false;
    queue_.push_back(std::move(fn));
    if (!source_) {
        source_ = g_idle_source_new();
        g_source_set_priority(source_, G_PRIORITY_DEFAULT);
        g_source_set_callback(source_, &GlibLoop::on_idle, this, nullptr);
        g_source_attach(source_, nullptr);
    }
    return true;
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
        fn();
    }
    std::lock_guard lock(mutex_);
    if (!queue_.empty() && !quit_) return G_SOURCE_CONTINUE;
    g_source_unref(source_);
    source_ = nullptr;
    return G_SOURCE_REMOVE;
}

void GlibLoop::quit(int status) {
    {
        std::lock_guard lock(mutex_);
        if (quit_) return;
        quit_ = true;
        status_ = status;
    }
    g_main_context_wakeup(nullptr);
}

bool GlibLoop::quit_requested() const {
    std::lock_guard lock(mutex_);
    return quit_;
}

int GlibLoop::run() {
    while (!quit_requested()) g_main_context_iteration(nullptr, TRUE);
    std::deque<std::function<void()>> dropped;
    int status = 0;
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
        dropped = std::move(queue_);
        queue_.clear();
        if (source_) {
            g_source_destroy(source_);
            g_source_unref(source_);
            source_ = nullptr;
        }
        status = status_;
    }
    dropped.clear();
    return status;
}

bool GlibLoop::ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

}  // namespace kelvara
