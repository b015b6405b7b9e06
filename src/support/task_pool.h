#pragma once
// The asynchronous task runtime: a small fixed pool of worker threads that
// carries the privacy-rule refresh and the page's web requests, so that the main
// thread never waits for the network.
//
// Every task that submit() accepted runs exactly once, also when shutdown begins
// before a worker has picked it up: callers that owe a reply can rely on it.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kelvara {

class TaskPool {
public:
    static constexpr std::size_t default_threads = 3;

    explicit TaskPool(std::size_t threads = default_threads);
    ~TaskPool();  // shutdown()
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    // Queues a task. Returns false, without running or keeping it, once shutdown
    // has begun. A task that throws is logged and dropped; its worker goes on.
    bool submit(std::function<void()> task);

    // Orderly stop: refuses new tasks, raises the stop flag, lets the workers run
    // every task already queued, and joins them. Safe to call more than once and
    // from several threads; must not be called from one of the pool's own tasks.
    void shutdown();

    // Raised when shutdown begins. Long tasks (a transfer waiting for a slow
    // server) watch it to give up early instead of holding up the stop.
    const std::atomic<bool>& stop_requested() const noexcept { return stop_; }

    std::size_t size() const noexcept { return thread_count_; }

private:
    void work();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool accepting_ = true;
    std::atomic<bool> stop_{false};

    std::mutex join_mutex_;
    std::vector<std::thread> workers_;
    std::size_t thread_count_ = 0;
};

}  // namespace kelvara
