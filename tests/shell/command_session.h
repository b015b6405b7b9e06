#pragma once
// The headless application with one extension under test, in a private HOME
// (shell_test_env.h). Its loop runs on the test's thread while a script calls
// the page's commands from a helper thread, each call waiting for its reply.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/permissions.h"
#include "shell_test_env.h"

namespace kelvara::testing {

// The sync server and the dashboard the main window's permissions name in the
// extension tests.
inline constexpr const char* kTestServer = "https://api.kelvara.test";
inline constexpr const char* kTestDashboard = "https://dash.kelvara.test";

// The test context with the main window's permissions for the sync server at
// `server` and the dashboard at `dashboard`.
inline AppContext context_with(const std::string& server, const std::string& dashboard = kTestDashboard) {
    AppContext context = test_context();
    context.window_permissions = main_window_permissions(server, dashboard);
    return context;
}

// The reply to a command the main window's permissions do not grant.
inline nlohmann::json refused(const std::string& command) {
    return {{"error", command + " is not allowed for the window main"}};
}

class CommandSession {
public:
    // `args` are the program's launch arguments.
    CommandSession(const ShellEnv& env, std::shared_ptr<Extension> extension, AppContext context,
                   std::vector<std::string> args = {"kelvara-time"}) {
        AppBuilder builder = headless_builder(env);
        builder.args(std::move(args)).add_extension(std::move(extension));
        auto built = builder.build(std::move(context));
        if (!built) {
            ADD_FAILURE() << built.error();
            return;
        }
        app_ = std::move(built->app);
    }

    explicit operator bool() const { return app_ != nullptr; }
    HeadlessApp& app() { return headless(*app_); }

    // The loop's exit status. The script ends the loop itself unless it asks
    // the program to end; `hook` sees the loop's events.
    int run(const std::function<void()>& script, RunEventHook hook = nullptr, bool script_ends_the_loop = false) {
        std::thread helper([&] {
            script();
            if (!script_ends_the_loop) app().request_exit(0);
        });
        const int status = app_->run(std::move(hook));
        helper.join();
        return status;
    }

    // Sends a call; the future gives {"ok": value} or {"error": text}.
    std::shared_future<nlohmann::json> send(const std::string& command, nlohmann::json args = nlohmann::json::object()) {
        auto promise = std::make_shared<std::promise<nlohmann::json>>();
        std::shared_future<nlohmann::json> future = promise->get_future().share();
        app().invoke(command, std::move(args), [promise](CommandResult r) {
            const char* outcome = r.ok ? "ok" : "error";
            promise->set_value(nlohmann::json{{outcome, nlohmann::json::parse(r.json)}});
        });
        return future;
    }

    // {"ok": value} or {"error": text}; {"error": "no reply"} when none came in time.
    nlohmann::json call(const std::string& command, nlohmann::json args = nlohmann::json::object()) {
        auto future = send(command, std::move(args));
        if (future.wait_for(reply_wait_) != std::future_status::ready) return {{"error", "no reply"}};
        return future.get();
    }

protected:
    // How long call() waits for a reply.
    std::chrono::seconds reply_wait_ = std::chrono::seconds(20);

private:
    std::unique_ptr<App> app_;
};

}  // namespace kelvara::testing
