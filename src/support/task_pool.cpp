/*
 * Shares one unbounded queue among a fixed set of workers, which take tasks from the front and run
 * them unlocked, so tasks may overlap and finish out of order. Shutdown closes the queue to new
 * tasks and wakes all workers; each leaves only once it finds the queue empty, and the caller
 * joins them in turn.
 */
#include "support/task_pool.h"

#include <algorithm>
#include <cassert>
#include <exception>
#include <utility>

#include "support/log.h"

namespace kelvara {

// A request for zero threads still gets one, or queued tasks would never run.
TaskPool::TaskPool(std::size_t threads) : thread_count_(std::max<std::size_t>(threads, 1)) {
    workers_.reserve(thread_count_);
    for (std::size_t i = 0; i < thread_count_; ++i) workers_.emplace_back([this] { work(); });
}

TaskPool::~TaskPool() { shutdown(); }

bool TaskPool::submit(std::function<void()> task) {
    if (!task) return false;
    {
        std::lock_guard lock(mutex_);
        // Checked under the same lock as the push, so a task is either queued before shutdown
        // closes the queue or refused.
        if (!accepting_) return false;
        queue_.push_back(std::move(task));
    }
    wake_.notify_one();
    return true;
}

void TaskPool::shutdown() {
    {
        std::lock_guard lock(mutex_);
        accepting_ = false;
        stop_.store(true);
    }
    wake_.notify_all();

    // A second concurrent shutdown waits here until the first has joined the workers, then finds
    // nothing joinable.
    std::lock_guard join_lock(join_mutex_);
    for (auto& worker : workers_) {
        if (!worker.joinable()) continue;
        // A task that stopped its own pool would wait for itself here.
        assert(worker.get_id() != std::this_thread::get_id());
        worker.join();
    }
}

void TaskPool::work() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return !queue_.empty() || !accepting_; });
            if (queue_.empty()) return;  // stopping, and nothing left to run
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        try {
            task();
        } catch (const std::exception&) {
            // The message may carry whatever the task was handling: not logged.
            log_record(LogLevel::Error, "desktop_lib", "a background task failed with an exception");
        } catch (...) {
            log_record(LogLevel::Error, "desktop_lib", "a background task failed with an exception");
        }
    }
}

}  // namespace kelvara
