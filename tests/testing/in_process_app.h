#pragma once
// The whole program assembled as `run` assembles it, on the headless shell,
// inside the test process: a private HOME and runtime folder, an in-memory
// credential store, a scripted desktop and a clock the test sets. The event
// loop runs on a thread of its own, which becomes the program's main thread.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/entry.h"
#include "db/store.h"
#include "lib/app_state.h"
#include "platform/fake/fake_clock.h"
#include "platform/fake/fake_credential_store.h"
#include "platform/fake/fake_window_source.h"
#include "shell/headless/headless_app.h"
#include "testing/no_copy.h"
#include "testing/private_home.h"
#include "tracker/tracker.h"

namespace kelvara::testing {

inline const Instant kStartTime = *parse_time("2026-03-02T09:00:00+00:00");

// Whether the tracker holds a block it has not written yet.
inline bool has_open_block(const TrackerState& tracker) {
    std::lock_guard lock(tracker.open_block_mutex);
    return tracker.open_block.has_value();
}

class InProcessApp : NoCopy {
public:
    InProcessApp() = default;
    ~InProcessApp() {
        if (loop_.joinable()) {
            app_->request_exit(0);
            loop_.join();
        }
    }

    std::map<std::string, std::string>& vars() { return home_.vars(); }
    HeadlessOptions& options() { return options_; }

    std::shared_ptr<FakeCredentialStore> credentials = std::make_shared<FakeCredentialStore>();
    std::shared_ptr<FakeWindowSource> windows = std::make_shared<FakeWindowSource>();
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(kStartTime);

    SetupDeps deps() {
        SetupDeps deps;
        deps.credential_store = [c = credentials] { return c; };
        deps.window_source = [w = windows] { return w; };
        deps.clock = [c = clock] { return c; };
        deps.install_title_cipher = [this](TitleCipher cipher) {
            std::lock_guard lock(mutex_);
            ciphers_.push_back(std::move(cipher));
        };
        // A keyring that opens during a test is noticed at once, not in seconds.
        deps.title_key_retry = std::chrono::milliseconds(20);
        deps.error_line = [this](std::string_view line) {
            std::lock_guard lock(mutex_);
            error_lines_.emplace_back(line);
        };
        return deps;
    }

    // Assembles and builds the program with these launch arguments (program
    // path first), as `run` does; the error is the fatal text.
    Result<void> build(std::vector<std::string> args) {
        AppBuilder builder([options = options_](AppParts parts) { return build_headless_app(std::move(parts), options); });
        builder.env(home_.lookup()).args(std::move(args)).handle_exit_signals(false);
        if (auto assembled = assemble_app(builder, deps()); !assembled) return unexpected(assembled.error());
        auto built = build_app(builder, [] { return build_app_context(PageFiles{}); });
        if (!built) return unexpected(built.error());
        if (built->ended_early) return unexpected("ended early with status " + std::to_string(*built->ended_early));
        app_ = std::move(built->app);
        return {};
    }

    // Runs the loop on its own thread and waits until the set-up step is over
    // (or the loop has ended, as after a failed set-up or a print action).
    void start() {
        auto ready = std::make_shared<std::promise<void>>();
        auto ready_future = ready->get_future();
        app_->post([ready] { ready->set_value(); });
        status_future_ = status_.get_future().share();
        loop_ = std::thread([this] {
            const int status = app_->run(on_run_event);
            status_.set_value(status);
        });
        while (ready_future.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
            if (status_future_.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) break;
        }
    }

    // The loop's exit status once it has ended by itself.
    std::optional<int> ended_with(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        if (status_future_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
        if (loop_.joinable()) loop_.join();
        return status_future_.get();
    }

    // Ends the loop as the tray's quit item would; answers the exit status.
    int quit() {
        app_->request_exit(0);
        return *ended_with(std::chrono::seconds(30));
    }

    // Runs fn on the program's main thread and waits for it.
    void on_main(const std::function<void()>& fn) {
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        if (!app_->post([&fn, done = std::move(done)] {
                fn();
                done->set_value();
            }))
            return;
        // A loop that ends first drops the closure, which breaks the promise:
        // the wait ends then too.
        finished.wait();
    }

    App& app() { return *app_; }
    HeadlessApp& headless() { return dynamic_cast<HeadlessApp&>(*app_); }
    std::shared_ptr<AppState> state() { return app_->try_state<AppState>(); }

    std::vector<std::string> error_lines() const {
        std::lock_guard lock(mutex_);
        return error_lines_;
    }
    std::vector<TitleCipher> ciphers() const {
        std::lock_guard lock(mutex_);
        return ciphers_;
    }
    std::vector<std::string> events(std::string_view name) {
        std::vector<std::string> payloads;
        for (const auto& e : headless().emitted())
            if (e.event == name) payloads.push_back(e.payload);
        return payloads;
    }

    const std::filesystem::path& home() const { return home_.home(); }
    std::filesystem::path data_dir() const { return home_.data_dir(); }
    std::filesystem::path database() const { return home_.database(); }
    std::filesystem::path log_file() const { return home_.log_file(); }
    std::string log() const { return home_.log(); }

    // The store as the program will find it, prepared before it starts.
    Connection prepare_store() {
        auto conn = open_store(database().string(), TitleCipher::disabled());
        return conn ? std::move(*conn) : Connection();
    }

private:
    PrivateHome home_;
    HeadlessOptions options_ = [] {
        HeadlessOptions o;
        o.bridge = false;
        return o;
    }();
    std::unique_ptr<App> app_;
    std::thread loop_;
    std::promise<int> status_;
    std::shared_future<int> status_future_;

    mutable std::mutex mutex_;
    std::vector<std::string> error_lines_;
    std::vector<TitleCipher> ciphers_;
};

}  // namespace kelvara::testing
