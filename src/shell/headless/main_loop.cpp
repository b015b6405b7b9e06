#include "shell/headless/main_loop.h"

#include <utility>

namespace kelvara {

bool MainLoop::post(std::function<void()> fn) {
    {
        std::lock_guard lock(mutex_);
        if (ended_) return false;
        queue_.push_back(std::move(fn));
    }
    wake_.notify_one();
    return true;
}

void MainLoop::quit(int status) {
    {
        std::lock_guard lock(mutex_);
        if (quit_) return;
        quit_ = true;
        status_ = status;
    }
    wake_.notify_all();
}

int MainLoop::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, [this] { return quit_ || !queue_.empty(); });
        if (quit_) break;
        auto fn = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        fn();
        fn = nullptr;  // its captures go on this thread, before the next one runs
        lock.lock();
    }
    ended_ = true;
    auto dropped = std::move(queue_);
    queue_.clear();
    const int status = status_;
    lock.unlock();
    dropped.clear();
    return status;
}

bool MainLoop::ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

}  // namespace kelvara
