/*
 * Keeps the waiting closures, the end mark and the exit status under one mutex, so a post is
 * either queued before the end or refused after it.
 */
#include "shell/core/closure_queue.h"

#include <utility>

namespace kelvara {

bool ClosureQueue::push(std::function<void()> fn, const std::function<void()>& queued) {
    std::lock_guard lock(mutex_);
    if (ended_) return false;
    queue_.push_back(std::move(fn));
    // Must not call back into this queue: the mutex is already held and is not recursive.
    if (queued) queued();
    return true;
}

bool ClosureQueue::request_quit(int status) {
    std::lock_guard lock(mutex_);
    if (quit_) return false;
    quit_ = true;
    status_ = status;
    return true;
}

int ClosureQueue::end(const std::function<void()>& under_lock) {
    std::deque<std::function<void()>> dropped;
    int status = 0;
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
        dropped = std::move(queue_);
        queue_.clear();
        if (under_lock) under_lock();
        // Still 0 when nobody called request_quit.
        status = status_;
    }
    dropped.clear();
    return status;
}

}  // namespace kelvara
