/*
 * Runs submitted tasks on one worker thread, with a bounded queue and two flags guarded by one
 * mutex. Submitting wakes the worker, which takes the front task and runs it unlocked; stopping
 * empties the queue and refuses its contents on the stopping thread. The worker announces its end
 * through `ended_`, which lets a join with a time limit wait before the real thread join, which
 * has none.
 */
#include "support/serial_queue.h"

#include <cassert>
#include <exception>
#include <optional>
#include <utility>

#include "support/log.h"

namespace kelvara {

namespace {

void log_thrown() {
    // The message may carry whatever the task was handling: not logged.
    log_record(LogLevel::Error, "desktop_lib", "a background task failed with an exception");
}

// Refusals answer callers; one that throws must not keep the others from theirs.
void refuse_quietly(const SerialQueue::Refuse& refuse, SerialQueue::Refusal why) {
    try {
        if (refuse) refuse(why);
    } catch (...) {
        log_thrown();
    }
}

}  // namespace

// The worker is the last member declared, so the mutexes, conditions and flags it uses exist
// before it starts.
SerialQueue::SerialQueue(std::size_t bound) : bound_(bound), worker_([this] { work(); }) {}

SerialQueue::~SerialQueue() {
    stop();
    std::lock_guard join_lock(join_mutex_);
    if (worker_.joinable()) worker_.join();
}

bool SerialQueue::submit(Run run, Refuse refuse) {
    std::optional<Refusal> refused;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            refused = Refusal::Stopped;
        } else if (queue_.size() >= bound_) {
            // With a bound of 2, a third waiting task is refused; the running task has already
            // left the queue and does not count.
            refused = Refusal::Full;
        } else {
            queue_.push_back(Task{std::move(run), std::move(refuse)});
        }
    }
    if (refused) {
        // Called after unlocking, so a refusal may use the queue again. `refuse` is still intact,
        // as it is moved only on acceptance.
        refuse_quietly(refuse, *refused);
        return false;
    }
    wake_.notify_one();
    return true;
}

void SerialQueue::stop() {
    std::deque<Task> left;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Swapped out under the lock, so the worker cannot also take these tasks; a second stop
        // finds none.
        left.swap(queue_);
    }
    wake_.notify_all();
    for (Task& task : left) refuse_quietly(task.refuse, Refusal::Stopped);
}

bool SerialQueue::join(std::chrono::milliseconds timeout) {
    {
        std::unique_lock lock(mutex_);
        if (!ended_changed_.wait_for(lock, timeout, [this] { return ended_; })) return false;
    }
    // Serialises joiners: a later one finds the thread no longer joinable and skips it.
    std::lock_guard join_lock(join_mutex_);
    if (worker_.joinable()) {
        // A task that waited for its own queue would wait for itself here.
        assert(worker_.get_id() != std::this_thread::get_id());
        worker_.join();
    }
    return true;
}

std::size_t SerialQueue::waiting() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

void SerialQueue::work() {
    for (;;) {
        Task task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return !queue_.empty() || stopping_; });
            // Tested before the queue, so stopping wins over tasks still waiting.
            if (stopping_) {
                // stop() refuses what was waiting; nothing is taken after it.
                ended_ = true;
                ended_changed_.notify_all();
                return;
            }
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        try {
            task.run();
        } catch (...) {
            log_thrown();
        }
    }
}

}  // namespace kelvara
