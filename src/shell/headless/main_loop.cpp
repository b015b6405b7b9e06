#include "shell/headless/main_loop.h"

#include <glib.h>

#include <cstddef>
#include <mutex>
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

namespace {
// The runner and its holders, counted under the lock from the start of its
// thread to its join, so that a new thread never starts while the last one
// still owns the context.
std::mutex runner_mutex;
std::size_t holders = 0;
std::unique_ptr<DefaultContextThread> runner;
}  // namespace

std::shared_ptr<DefaultContextThread> DefaultContextThread::hold() {
    std::lock_guard lock(runner_mutex);
    if (holders++ == 0) runner.reset(new DefaultContextThread());
    return std::shared_ptr<DefaultContextThread>(runner.get(), [](DefaultContextThread*) {
        std::lock_guard released(runner_mutex);
        if (--holders == 0) runner.reset();
    });
}

// The context is made (if nothing has made it yet) before the thread starts,
// so that its start orders the making before the thread's use of it.
DefaultContextThread::DefaultContextThread() : context_(g_main_context_default()), thread_([this] { run(); }) {}

DefaultContextThread::~DefaultContextThread() {
    stop_.store(true);
    // Ends the wait of the iteration under way, or makes the next one return
    // at once.
    g_main_context_wakeup(context_);
    thread_.join();
}

void DefaultContextThread::run() {
    if (!g_main_context_acquire(context_)) return;
    while (!stop_.load()) g_main_context_iteration(context_, TRUE);
    g_main_context_release(context_);
}

}  // namespace kelvara
