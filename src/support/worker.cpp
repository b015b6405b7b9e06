#include "support/worker.h"

#include <signal.h>

#include <system_error>
#include <utility>

namespace kelvara {

namespace {

thread_local bool sigpipe_kept_blocked = false;

void keep_sigpipe_blocked() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigpipe_kept_blocked = pthread_sigmask(SIG_BLOCK, &pipe, nullptr) == 0;
}

}  // namespace

bool this_thread_keeps_sigpipe_blocked() { return sigpipe_kept_blocked; }

Worker::~Worker() {
    std::lock_guard lock(threads_mutex_);
    for (Thread& t : threads_) {
        if (!t.thread.joinable()) continue;
        if (t.thread.get_id() == std::this_thread::get_id()) {
            t.thread.detach();
        } else {
            t.thread.join();
        }
    }
}

Result<bool> Worker::start(std::function<void(const Run&)> body, const std::function<void()>& before_thread) {
    Run run;
    run.stop = std::make_shared<StopSignal>();
    {
        std::lock_guard lock(mutex_);
        if (running_) return false;
        running_ = true;
        run.token = ++token_;
        stop_ = run.stop;
        current_.store(run.token);
    }
    if (before_thread) before_thread();
    join_ended();

    auto ended = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard live_lock(live_mutex_);
        ++live_;
    }
    try {
        std::lock_guard lock(threads_mutex_);
        threads_.push_back(Thread{std::thread([this, body = std::move(body), run, ended] {
                                      keep_sigpipe_blocked();
                                      body(run);
                                      // The body's owner (and this worker with it) lives
                                      // until the lambda's captures go, after these lines.
                                      {
                                          std::lock_guard live_lock(live_mutex_);
                                          ended->store(true);
                                          --live_;
                                      }
                                      live_changed_.notify_all();
                                  }),
                                  ended});
    } catch (const std::system_error& e) {
        {
            std::lock_guard live_lock(live_mutex_);
            --live_;
        }
        end_run(run.token);
        return unexpected(std::string(e.what()));
    }
    return true;
}

void Worker::stop() {
    std::shared_ptr<StopSignal> stop;
    {
        std::lock_guard lock(mutex_);
        running_ = false;
        stop = std::exchange(stop_, nullptr);
        current_.store(kNoRun);
    }
    if (stop) stop->fire();
}

void Worker::end_run(std::uint64_t run) {
    std::lock_guard lock(mutex_);
    if (token_ != run || !running_) return;
    running_ = false;
    stop_.reset();
    current_.store(kNoRun);
}

bool Worker::running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

bool Worker::goes_on(std::uint64_t run) const {
    std::lock_guard lock(mutex_);
    return running_ && token_ == run;
}

bool Worker::join(std::chrono::milliseconds timeout) {
    bool all_ended = false;
    {
        // A stopped loop wakes at once; only work in progress can keep it a moment.
        std::unique_lock live_lock(live_mutex_);
        all_ended = live_changed_.wait_for(live_lock, timeout, [this] { return live_.load() == 0; });
    }
    join_ended();
    return all_ended;
}

void Worker::join_ended() {
    std::vector<Thread> ended;
    {
        std::lock_guard lock(threads_mutex_);
        for (auto it = threads_.begin(); it != threads_.end();) {
            if (it->ended->load()) {
                ended.push_back(std::move(*it));
                it = threads_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Joined outside the lock; an ended thread is at most a few instructions
    // from returning. A thread joining itself (its owner's last reference went
    // with it) lets go instead.
    for (Thread& t : ended) {
        if (t.thread.get_id() == std::this_thread::get_id()) {
            t.thread.detach();
        } else {
            t.thread.join();
        }
    }
}

}  // namespace kelvara
