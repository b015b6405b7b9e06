#include "support/worker.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "testing/wait.h"

namespace kelvara {
namespace {

using namespace std::chrono_literals;

// A loop as the workers run one: sleeps on its run's stop signal until its
// run is over.
struct Loop {
    std::atomic<int> passes{0};
    std::mutex mutex;
    std::vector<std::shared_ptr<StopSignal>> stops;  // of every run
    Worker worker;  // last: its threads are joined before the rest goes

    Result<bool> start() {
        return worker.start([this](const Worker::Run& run) {
            {
                std::lock_guard lock(mutex);
                stops.push_back(run.stop);
            }
            while (worker.goes_on(run.token)) {
                ++passes;
                run.stop->wait_for(1h);
            }
        });
    }
    // Wakes every loop, even one whose run ended without its signal firing.
    void wake_all() {
        std::lock_guard lock(mutex);
        for (auto& stop : stops) stop->fire();
    }
};

TEST(Worker, OneRunAtATimeAndAStopWakesItsLoopAtOnce) {
    Loop loop;
    EXPECT_EQ(loop.worker.current_run(), Worker::kNoRun);
    ASSERT_EQ(loop.start().value_or(false), true);
    EXPECT_EQ(loop.start().value_or(true), false) << "a second start while one runs";
    EXPECT_TRUE(loop.worker.running());
    EXPECT_EQ(loop.worker.live_loops(), 1) << "counted from the start call";
    const std::uint64_t first = loop.worker.current_run();
    EXPECT_TRUE(loop.worker.owns(first));
    EXPECT_TRUE(loop.worker.owns(Worker::kNoRun)) << "work tied to no run";

    // The loop sleeps for an hour unless the stop wakes it.
    loop.worker.stop();
    EXPECT_FALSE(loop.worker.running());
    EXPECT_FALSE(loop.worker.owns(first));
    EXPECT_TRUE(loop.worker.join(5s));
    EXPECT_EQ(loop.worker.live_loops(), 0);

    ASSERT_EQ(loop.start().value_or(false), true) << "a start after the stop";
    EXPECT_NE(loop.worker.current_run(), first);
    loop.worker.stop();
    EXPECT_TRUE(loop.worker.join(5s));
}

TEST(Worker, ALoopWhoseRunEndedUnwokenLeavesTheNewRunAlone) {
    Loop loop;
    ASSERT_TRUE(loop.start().value());
    ASSERT_TRUE(testing::wait_until([&] { return loop.passes.load() == 1; }, 5s));
    const std::uint64_t old_run = loop.worker.current_run();

    // Ended without waking: the old loop sleeps on while a new run starts.
    loop.worker.end_run(old_run);
    ASSERT_TRUE(loop.start().value());
    const std::uint64_t new_run = loop.worker.current_run();
    EXPECT_TRUE(loop.worker.goes_on(new_run));
    EXPECT_FALSE(loop.worker.goes_on(old_run));
    EXPECT_FALSE(loop.worker.owns(old_run));

    // An old run ending late changes nothing for the new one.
    loop.worker.end_run(old_run);
    EXPECT_TRUE(loop.worker.running());
    EXPECT_EQ(loop.worker.current_run(), new_run);

    // The old loop never wakes by itself: the bounded join says so.
    loop.worker.stop();
    EXPECT_FALSE(loop.worker.join(50ms));
    EXPECT_EQ(loop.worker.live_loops(), 1);
    loop.wake_all();
    EXPECT_TRUE(loop.worker.join(5s));
}

TEST(Worker, AnOwnerWhoseLastReferenceGoesWithItsThreadIsDestroyedThere) {
    struct Owner {
        Worker worker;
        std::atomic<bool>* destroyed = nullptr;
        ~Owner() { *destroyed = true; }
    };
    std::atomic<bool> destroyed{false};
    auto owner = std::make_shared<Owner>();
    owner->destroyed = &destroyed;
    Worker& worker = owner->worker;
    std::atomic<bool> go{false};
    ASSERT_TRUE(worker.start([owner, &go](const Worker::Run&) {
                          while (!go) std::this_thread::sleep_for(1ms);
                      })
                    .value());
    owner.reset();  // the thread holds the last reference now
    go = true;
    EXPECT_TRUE(testing::wait_until([&] { return destroyed.load(); }, 5s));
}

TEST(Worker, ItsThreadsKeepSigpipeBlockedAndAWriteToAClosedPipeFails) {
    EXPECT_FALSE(this_thread_keeps_sigpipe_blocked());
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    Worker worker;
    std::atomic<bool> blocked{false};
    std::atomic<int> write_errno{0};
    ASSERT_TRUE(worker.start([&](const Worker::Run&) {
                          blocked = this_thread_keeps_sigpipe_blocked();
                          if (write(fds[1], "x", 1) < 0) write_errno = errno;
                      })
                    .value());
    EXPECT_TRUE(worker.join(5s));
    close(fds[1]);
    EXPECT_TRUE(blocked.load());
    EXPECT_EQ(write_errno.load(), EPIPE);
}

}  // namespace
}  // namespace kelvara
