#pragma once
// Driving a desktop application in-process: the application runs its loop on
// the test's main thread, a script on a helper thread acts as the user and
// the page would (shell commands such as xdotool, D-Bus calls, script in the
// page) and ends the run. Every wait is for a condition, checked again and
// again until it holds or a generous deadline passes (the tests run side by
// side with everything else, under the sanitizers), so that a slow machine
// only makes a test slower and a fault fails it instead of hanging it.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <sys/file.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/entry.h"
#include "shell/core/builder.h"
#include "shell/gtk/gtk_app.h"
#include "support/result.h"
#include "testing/no_copy.h"
#include "testing/private_home.h"

namespace kelvara::testing {

// How long a test waits for something that should happen before it fails.
inline constexpr std::chrono::seconds kPatience{90};

inline bool have_display() {
    const char* display = std::getenv("DISPLAY");
    return display && *display;
}

// The standard output of a shell command (its exit status in `status`).
inline std::string shell(const std::string& command, int* status = nullptr) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        const int rc = pclose(pipe);
        if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    } else if (status) {
        *status = -1;
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// Checks `done` on the calling thread until it holds or the deadline passes.
inline bool eventually(const std::function<bool()>& done, std::chrono::seconds timeout = kPatience) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// An exclusive lock on a file in /tmp, held while the object lives: tests in
// other processes that take the same one wait for their turn.
class FileLock : NoCopy {
public:
    explicit FileLock(std::string name) {
        for (char& c : name)
            if (c == '/' || c == ':') c = '_';
        fd_ = ::open(("/tmp/" + name + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ >= 0) flock(fd_, LOCK_EX);
    }
    ~FileLock() {
        if (fd_ >= 0) ::close(fd_);
    }

private:
    int fd_ = -1;
};

// Real input goes to whatever window is in front, and Ctrl+Shift+F can be
// grabbed once per display: tests that send input through the X server or
// grab the shortcut take this lock (one file per display), so that they never
// run side by side.
class DisplayInputLock : public FileLock {
public:
    DisplayInputLock() : FileLock(std::string("kelvara-gtk-input") + (std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "none")) {}
};

class Driver {
public:
    explicit Driver(GtkShellApp& app) : app_(app) {}
    GtkShellApp& app() { return app_; }

    // Runs fn on the main thread and waits for its result.
    template <class F>
    auto on_main(F fn, std::chrono::seconds timeout = kPatience) -> decltype(fn()) {
        using T = decltype(fn());
        auto promise = std::make_shared<std::promise<T>>();
        auto future = promise->get_future();
        const bool posted = app_.post([promise, fn]() mutable {
            if constexpr (std::is_void_v<T>) {
                fn();
                promise->set_value();
            } else {
                promise->set_value(fn());
            }
        });
        if (!posted || future.wait_for(timeout) != std::future_status::ready) {
            ADD_FAILURE() << "the main thread did not answer";
            if constexpr (!std::is_void_v<T>) return T{};
            else return;
        }
        return future.get();
    }

    // Checks a condition on the main thread until it holds.
    bool wait_until(std::function<bool()> condition, std::chrono::seconds timeout = kPatience) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (true) {
            if (on_main(condition)) return true;
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // Lets the main loop run what was queued before this call (twice round,
    // so that what those sources queued in turn has run too).
    void settle() {
        on_main([] {});
        on_main([] {});
    }

    bool wait_for_page() {
        return wait_until([this] {
            auto w = app_.main_window();
            return w && w->page_loaded();
        });
    }

    // Calls `body` as an async function in the page's main world (arguments
    // from `args`, an a{sv} dictionary); its result as JSON text, or the error.
    Result<std::string> js(const std::string& body, GVariant* args = nullptr) {
        auto promise = std::make_shared<std::promise<Result<std::string>>>();
        auto future = promise->get_future();
        struct Call {
            std::shared_ptr<std::promise<Result<std::string>>> promise;
        };
        app_.post([this, body, args, promise] {
            auto window = app_.main_window();
            if (!window || !window->web_view()) {
                promise->set_value(unexpected("no web view"));
                return;
            }
            webkit_web_view_call_async_javascript_function(
                window->web_view(), body.c_str(), -1, args, nullptr, nullptr, nullptr,
                [](GObject* source, GAsyncResult* result, gpointer data) {
                    std::unique_ptr<Call> call(static_cast<Call*>(data));
                    GError* error = nullptr;
                    JSCValue* value =
                        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
                    if (!value) {
                        call->promise->set_value(unexpected(error ? std::string(error->message) : "no result"));
                        if (error) g_error_free(error);
                        return;
                    }
                    std::string json = "null";
                    if (!jsc_value_is_undefined(value)) {
                        gchar* text = jsc_value_to_json(value, 0);
                        if (text) json = text;
                        g_free(text);
                    }
                    g_object_unref(value);
                    call->promise->set_value(json);
                },
                new Call{promise});
        });
        if (future.wait_for(kPatience) != std::future_status::ready) return unexpected("timed out");
        return future.get();
    }

    // Runs `body` in the page again and again until `done` holds for its
    // result (JSON text); the last result, also when the deadline passed.
    std::string js_until(const std::string& body, const std::function<bool(const std::string&)>& done,
                         std::chrono::seconds timeout = kPatience) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (true) {
            const std::string result = js(body).value_or("");
            if (done(result) || std::chrono::steady_clock::now() >= end) return result;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    std::string js_until(const std::string& body, const std::string& expected, std::chrono::seconds timeout = kPatience) {
        return js_until(body, [&expected](const std::string& r) { return r == expected; }, timeout);
    }

private:
    GtkShellApp& app_;
};

// Runs the built application on this thread with `script` on a helper thread;
// the script's end requests the exit (status 0) unless it asked for one.
inline int run_app(App& app, std::function<void(Driver&)> script, RunEventHook hook = {}) {
    auto& gtk = dynamic_cast<GtkShellApp&>(app);
    std::thread helper([&gtk, script = std::move(script)] {
        Driver driver(gtk);
        // Start only once the loop turns.
        driver.on_main([] {});
        script(driver);
        gtk.request_exit(0);
    });
    const int status = app.run(std::move(hook));
    helper.join();
    return status;
}

// The whole program as `run` assembles it (real set-up, tracker, keyring of
// the session, dispatcher) on the desktop back end with the embedded page,
// inside this process, in the private folders of `home`; `deps` replace
// parts of the machine for its set-up step; `adjust`, when given, changes the
// assembled parts (the configuration, an extension) before the app is made.
inline Result<std::unique_ptr<App>> build_desktop_program(const PrivateHome& home, SetupDeps deps = {},
                                                          std::function<void(AppParts&)> adjust = {}) {
    GtkOptions options;
    options.register_url_handler = false;
    AppBuilder builder([options, adjust = std::move(adjust)](AppParts parts) {
        if (adjust) adjust(parts);
        return build_gtk_app(std::move(parts), options);
    });
    builder.env(home.lookup()).args({"kelvara-time"}).handle_exit_signals(false);
    if (auto assembled = assemble_app(builder, std::move(deps)); !assembled) return unexpected(assembled.error());
    auto built = build_app(builder, [] { return build_app_context(embedded_page_files()); });
    if (!built) return unexpected(built.error());
    if (!built->app) return unexpected("the program ended early");
    return std::move(built->app);
}

// Takes the page past its first-run screen, as its continue button does.
inline bool skip_first_run(Driver& d) {
    return d.js("localStorage.setItem('kelvaratime.firstRunSeen', '1'); location.reload();").has_value();
}

}  // namespace kelvara::testing
