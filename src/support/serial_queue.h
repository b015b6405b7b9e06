#pragma once
// One worker thread that runs tasks one at a time, in the order they came,
// for a service that answers one question at a time and may stop answering
// (the keyring). A caller never waits on it: a task it cannot take is
// refused on the caller's own thread at once.
//
// Every task comes with its refusal, and each task submitted either runs or
// is refused, exactly once: refused at once when `bound` tasks are waiting
// already or the queue has stopped, and refused by stop() when it has not
// started by then. Callers that owe a reply give it in both.
//
// stop() does not wait for the task under way: the caller cuts it by its own
// means (cancelling the call it waits on) and then waits, bounded, in join().
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace kelvara {

class SerialQueue {
public:
    enum class Refusal {
        Full,     // `bound` tasks were waiting already
        Stopped,  // the queue stopped before the task's turn
    };
    using Run = std::function<void()>;
    using Refuse = std::function<void(Refusal)>;

    explicit SerialQueue(std::size_t bound);
    // stop(), then waits for the task under way however long it takes.
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    // Queues the task behind the others; or, when it cannot be taken, calls
    // `refuse` here and now and answers false. A task that throws is logged
    // and dropped; the worker goes on.
    bool submit(Run run, Refuse refuse);

    // Takes no task from now on and refuses every waiting one, on this thread,
    // in their order. Returns at once; safe to call more than once and from
    // any thread but the worker.
    void stop();

    // After stop(): waits up to `timeout` for the task under way to end.
    // True when the worker has ended.
    bool join(std::chrono::milliseconds timeout);

    // Tasks waiting for their turn (not the one under way).
    std::size_t waiting() const;
    std::size_t bound() const noexcept { return bound_; }

private:
    struct Task {
        Run run;
        Refuse refuse;
    };
    void work();

    const std::size_t bound_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable ended_changed_;
    std::deque<Task> queue_;
    bool stopping_ = false;
    bool ended_ = false;

    std::mutex join_mutex_;
    std::thread worker_;
};

}  // namespace kelvara
