#include "support/serial_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/stop_signal.h"

namespace kelvara {
namespace {

using namespace std::chrono_literals;

// What happened to each task, in the order it happened, and on which thread.
class Outcomes {
public:
    SerialQueue::Run run(std::string name) {
        return [this, name] { add("ran " + name); };
    }
    SerialQueue::Refuse refuse(std::string name) {
        return [this, name](SerialQueue::Refusal why) {
            add((why == SerialQueue::Refusal::Full ? "full " : "stopped ") + name);
            std::lock_guard lock(mutex_);
            refused_on_.push_back(std::this_thread::get_id());
        };
    }
    std::vector<std::string> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    std::vector<std::thread::id> refused_on() const {
        std::lock_guard lock(mutex_);
        return refused_on_;
    }

private:
    void add(std::string what) {
        std::lock_guard lock(mutex_);
        seen_.push_back(std::move(what));
    }
    mutable std::mutex mutex_;
    std::vector<std::string> seen_;
    std::vector<std::thread::id> refused_on_;
};

// The task under way holds the worker until the test lets it go; meanwhile
// the queue fills to its bound, refuses the next, and a stop refuses the
// waiting ones at once without waiting for the one under way. Each task runs
// or is refused exactly once.
TEST(SerialQueue, RefusesPastItsBoundAndAtTheStopWithoutWaitingForTheTaskUnderWay) {
    Outcomes outcomes;
    StopSignal started, release;
    SerialQueue queue(2);
    ASSERT_TRUE(queue.submit(
        [&] {
            started.fire();
            release.wait_for(30s);
        },
        outcomes.refuse("held")));
    ASSERT_TRUE(started.wait_for(30s));
    EXPECT_TRUE(queue.submit(outcomes.run("a"), outcomes.refuse("a")));
    EXPECT_TRUE(queue.submit(outcomes.run("b"), outcomes.refuse("b")));
    EXPECT_FALSE(queue.submit(outcomes.run("c"), outcomes.refuse("c")));
    EXPECT_EQ(queue.waiting(), 2u);

    queue.stop();
    EXPECT_FALSE(queue.submit(outcomes.run("d"), outcomes.refuse("d")));
    EXPECT_EQ(outcomes.seen(), (std::vector<std::string>{"full c", "stopped a", "stopped b", "stopped d"}));
    for (const auto& id : outcomes.refused_on()) EXPECT_EQ(id, std::this_thread::get_id());
    EXPECT_FALSE(queue.join(50ms)) << "the task under way has not ended";

    release.fire();
    EXPECT_TRUE(queue.join(30s));
    EXPECT_EQ(outcomes.seen().size(), 4u) << "nothing ran after the stop";
}

TEST(SerialQueue, RunsInOrderAndGoesOnAfterATaskThatThrows) {
    Outcomes outcomes;
    StopSignal last;  // outlives the queue's worker
    {
        SerialQueue queue(8);
        ASSERT_TRUE(queue.submit(outcomes.run("1"), outcomes.refuse("1")));
        ASSERT_TRUE(queue.submit([] { throw std::runtime_error("boom"); }, outcomes.refuse("throws")));
        ASSERT_TRUE(queue.submit(outcomes.run("2"), outcomes.refuse("2")));
        ASSERT_TRUE(queue.submit([&] { last.fire(); }, outcomes.refuse("last")));
        ASSERT_TRUE(last.wait_for(30s));
    }
    EXPECT_EQ(outcomes.seen(), (std::vector<std::string>{"ran 1", "ran 2"}));
}

}  // namespace
}  // namespace kelvara
