#include "shell/headless/main_loop.h"

#include <utility>

namespace kelvara {

bool MainLoop::post(std::function<void()> fn) {
    if (!push(std::move(fn))) return false;
    wake_.notify_one();
    return true;
}

void MainLoop::quit(int status) {
    if (request_quit(status)) wake_.notify_all();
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
    lock.unlock();
    return end();
}

}  // namespace kelvara
