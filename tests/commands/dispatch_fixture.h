#pragma once
// A whole application in-process on the headless back end with the real
// dispatcher: the set-up hook registers an AppState over a fresh store in the
// test's private HOME, with a scripted desktop (FakeWindowSource), a clock the
// test moves (FakeClock) and an in-memory credential store. Commands go through
// HeadlessApp::invoke, as the page's messages do, and are answered on the
// application's main thread, which runs on a thread of its own here.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/dispatcher.h"
#include "db/secret_store.h"
#include "db/store.h"
#include "lib/app_state.h"
#include "lib/tray.h"
#include "platform/fake/fake_clock.h"
#include "platform/fake/fake_credential_store.h"
#include "platform/fake/fake_window_source.h"
#include "shell/shell_test_env.h"
#include "testing/test_title_cipher.h"
#include "tracker/focus_monitor.h"
#include "tracker/tracker.h"

namespace kelvara::testing {

using nlohmann::json;
using namespace std::chrono_literals;

struct DispatchOptions {
    // False: the set-up hook registers no AppState (every state command fails).
    bool register_state = true;
    // The sync server the rule refresh accepts (default: the build's).
    std::optional<std::string> server_origin;
    std::vector<std::shared_ptr<Extension>> extensions;
    // The headless back end offers its recording tray and the set-up hook builds
    // the tray (its clock a fake of its own, so its thread never wakes by itself).
    bool tray = false;
};

inline DispatchOptions without_state() {
    DispatchOptions options;
    options.register_state = false;
    return options;
}

class DispatchApp {
public:
    explicit DispatchApp(DispatchOptions options = {}) : options_(std::move(options)) {
        use_test_title_cipher();
        windows_ = std::make_shared<FakeWindowSource>();
        clock_ = std::make_shared<FakeClock>(now_utc());
        credentials_ = std::make_shared<FakeCredentialStore>();

        HeadlessOptions headless_options;
        headless_options.tray = options_.tray;
        AppBuilder builder = headless_builder(env_, headless_options);
        for (auto& extension : options_.extensions) builder.add_extension(extension);
        builder.invoke_handler(invoke_handler).setup([this](App& app) { return set_up(app); });
        auto built = builder.build(test_context());
        if (!built || !built->app) throw std::runtime_error("the test application was not built");
        app_ = std::move(built->app);

        // Made before the loop runs so that tests can reach it at once; the
        // set-up hook registers it, as the program's set-up step does.
        const auto data_dir = app_->paths().data_dir;
        if (!data_dir) throw std::runtime_error(data_dir.error());
        auto conn = open_store((*data_dir / "activity.db").string());
        if (!conn) throw std::runtime_error(conn.error());
        state_ = std::make_shared<AppState>();
        state_->db = Db(std::move(*conn));
        state_->privacy_rules = std::make_shared<PrivacyRuleCache>();
        state_->tracker = std::make_shared<TrackerState>(state_->db, state_->privacy_rules, windows_, clock_);
        state_->focus_monitor = std::make_shared<FocusMonitorState>(state_->db, state_->privacy_rules, windows_, clock_);
        state_->secrets = std::make_shared<KeychainSecretStore>(credentials_);

        loop_ = std::thread([this] { exit_status_ = app_->run({}); });
    }

    ~DispatchApp() {
        if (auto tray = app_->try_state<TrayState>()) {
            stop_tray_refresh_loop(*app_);
            EXPECT_TRUE(wait_for_tray_refresh_loop(*tray, 5s));
        }
        stop_tracker(*state_->tracker);
        stop_focus_monitor(*state_->focus_monitor);
        app_->request_exit(0);
        if (loop_.joinable()) loop_.join();
        EXPECT_TRUE(wait_for_tracker_loops(*state_->tracker, 5s));
        EXPECT_TRUE(wait_for_focus_monitor_loops(*state_->focus_monitor, 5s));
    }

    // Sends one command and waits for its one reply.
    CommandResult call(const std::string& command, CommandPayload payload = json::object()) {
        auto pending = send(command, std::move(payload));
        if (pending.wait_for(30s) != std::future_status::ready) {
            ADD_FAILURE() << command << " got no reply";
            return {};
        }
        return pending.get();
    }
    CommandResult call(const std::string& command, const char* arguments_json) {
        return call(command, json::parse(arguments_json));
    }

    // Sends one command; the future holds its reply. Every reply is counted.
    std::future<CommandResult> send(const std::string& command, CommandPayload payload = json::object()) {
        auto promise = std::make_shared<std::promise<CommandResult>>();
        auto future = promise->get_future();
        auto replies = replies_;
        auto answered = std::make_shared<std::atomic<bool>>(false);
        headless(*app_).invoke(command, std::move(payload), [promise, replies, answered](CommandResult result) {
            replies->fetch_add(1);
            if (answered->exchange(true)) {
                ADD_FAILURE() << "a second reply to one message";
                return;
            }
            promise->set_value(std::move(result));
        });
        return future;
    }

    // How many replies were sent for all the calls so far.
    int replies() const { return replies_->load(); }

    HeadlessApp& app() { return headless(*app_); }
    AppState& state() { return *state_; }
    FakeWindowSource& windows() { return *windows_; }
    FakeClock& clock() { return *clock_; }
    FakeCredentialStore& credentials() { return *credentials_; }
    const ShellEnv& env() const { return env_; }
    // After the loop has ended.
    int wait_for_exit() {
        if (loop_.joinable()) loop_.join();
        return exit_status_;
    }

    // A query on the store from the test thread.
    std::int64_t count(const std::string& sql) {
        auto lock = state_->db.lock();
        auto stmt = lock->prepare(sql);
        if (!stmt) return -1;
        auto row = stmt->step();
        if (!row || !*row) return -1;
        auto value = stmt->int64(0);
        return value ? *value : -1;
    }
    std::optional<std::string> text(const std::string& sql) {
        auto lock = state_->db.lock();
        auto stmt = lock->prepare(sql);
        if (!stmt) return std::nullopt;
        auto row = stmt->step();
        if (!row || !*row) return std::nullopt;
        auto value = stmt->optional_text(0);
        return value ? *value : std::nullopt;
    }

private:
    Result<void> set_up(App& app) {
        if (options_.register_state) app.manage(state_);
        if (options_.server_origin) {
            CommandServices services;
            services.server_origin = *options_.server_origin;
            register_command_services(app, std::move(services));
        }
        if (options_.tray) {
            TrayOptions tray_options;
            tray_options.clock = tray_clock_;
            tray_options.local_zone = [] { return static_cast<const date::time_zone*>(nullptr); };
            if (auto built = build_tray(app, tray_options); !built) return built;
        }
        return {};
    }

    DispatchOptions options_;
    ShellEnv env_;
    std::shared_ptr<FakeWindowSource> windows_;
    std::shared_ptr<FakeClock> clock_;
    std::shared_ptr<FakeCredentialStore> credentials_;
    std::shared_ptr<FakeClock> tray_clock_ = std::make_shared<FakeClock>(now_utc());
    std::shared_ptr<AppState> state_;
    std::unique_ptr<App> app_;
    std::shared_ptr<std::atomic<int>> replies_ = std::make_shared<std::atomic<int>>(0);
    std::thread loop_;
    int exit_status_ = -1;
};

// A reply that succeeded, as its JSON text; an error reply as "error: " and its JSON text.
inline std::string outcome(const CommandResult& r) { return r.ok ? r.json : "error: " + r.json; }
inline std::string error_reply(const std::string& text) { return "error: " + json(text).dump(); }

}  // namespace kelvara::testing
