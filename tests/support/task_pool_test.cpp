#include "support/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace kelvara {
namespace {

// Counts arrivals and lets a waiter block until enough have come; the long
// timeout only keeps a broken pool from hanging the test run.
class Arrivals {
public:
    void arrive() {
        {
            std::lock_guard lock(mutex_);
            ++count_;
        }
        cv_.notify_all();
    }
    bool wait_for(int n) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return count_ >= n; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int count_ = 0;
};

TEST(TaskPool, RunsTasksOnSeveralThreadsAtOnce) {
    TaskPool pool(2);
    Arrivals started;
    std::atomic<int> both_seen{0};
    // Each task waits until the other has started: only two workers running at
    // the same time can finish both.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(pool.submit([&] {
            started.arrive();
            if (started.wait_for(2)) ++both_seen;
        }));
    }
    pool.shutdown();
    EXPECT_EQ(both_seen.load(), 2);
}

TEST(TaskPool, ShutdownRunsQueuedTasksRaisesTheStopFlagAndRefusesNewOnes) {
    TaskPool pool(1);
    Arrivals blocker_started;
    std::mutex release_mutex;
    std::condition_variable release_cv;
    bool released = false;
    std::vector<int> order;
    std::vector<bool> saw_stop;

    ASSERT_TRUE(pool.submit([&] {
        blocker_started.arrive();
        std::unique_lock lock(release_mutex);
        release_cv.wait(lock, [&] { return released; });
        order.push_back(0);
    }));
    ASSERT_TRUE(blocker_started.wait_for(1));
    for (int i = 1; i <= 3; ++i) {
        ASSERT_TRUE(pool.submit([&, i] {
            order.push_back(i);
            saw_stop.push_back(pool.stop_requested().load());
        }));
    }

    std::thread stopper([&] { pool.shutdown(); });
    // Once the stop flag is up, the pool takes nothing more; then let it drain.
    while (!pool.stop_requested().load()) std::this_thread::yield();
    EXPECT_FALSE(pool.submit([&] { order.push_back(99); }));
    {
        std::lock_guard lock(release_mutex);
        released = true;
    }
    release_cv.notify_all();
    stopper.join();

    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(saw_stop, (std::vector<bool>{true, true, true}));
    pool.shutdown();  // a second stop is harmless
}

TEST(TaskPool, ATaskThatThrowsDoesNotTakeItsWorkerDown) {
    std::atomic<int> ran{0};
    {
        TaskPool pool(1);
        ASSERT_TRUE(pool.submit([] { throw std::runtime_error("boom"); }));
        ASSERT_TRUE(pool.submit([&] { ++ran; }));
        ASSERT_TRUE(pool.submit([&] { ++ran; }));
    }  // the destructor stops the pool after the queue has run
    EXPECT_EQ(ran.load(), 2);
}

}  // namespace
}  // namespace kelvara
