#pragma once
// What the back ends' event loops share: the closures posted from any thread,
// waiting in order for the main thread, and the loop's end. The first exit
// status holds; once the loop has ended, posts are refused and the closures
// still waiting are dropped outside the lock (their destructors run on the
// main thread, so pending command replies answer with an error, and may post
// in turn, which is refused).
#include <deque>
#include <functional>
#include <mutex>

namespace kelvara {

class ClosureQueue {
public:
    bool ended() const { return read(ended_); }
    bool quit_requested() const { return read(quit_); }

protected:
    // False once ended. Else queued, and `queued` runs, still under the lock.
    bool push(std::function<void()> fn, const std::function<void()>& queued = {});
    // False when an exit was already requested (the first status holds).
    bool request_quit(int status);
    // Refuses later posts, drops what waits and returns the exit status;
    // `under_lock` runs while the lock is held.
    int end(const std::function<void()>& under_lock = {});

    mutable std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
    bool quit_ = false;

private:
    bool read(const bool& flag) const {
        std::lock_guard lock(mutex_);
        return flag;
    }

    bool ended_ = false;
    int status_ = 0;
};

}  // namespace kelvara
