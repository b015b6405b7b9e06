#pragma once
// Running the real program (KELVARA_BINARY) as a child process in a private
// environment (support/program_env.h). Its standard output and error go to
// files the test reads while it runs; its command bridge is called over HTTP.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "support/result.h"
#include "testing/child_process.h"
#include "testing/loopback_http.h"
#include "testing/private_display.h"
#include "testing/program_env.h"
#include "testing/requirements.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"
#include "testing/x11_windows.h"

namespace kelvara::testing {

// One stored activity block, as the program wrote it.
struct StoredRow {
    std::string app, title, start, end;
};

// The activity blocks in the program's store, oldest first.
inline std::vector<StoredRow> stored_rows(const std::filesystem::path& database) {
    std::vector<StoredRow> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db,
                               "SELECT app_name, window_title, start_time, end_time FROM activity_blocks "
                               "ORDER BY start_time",
                               -1, &stmt, nullptr) == SQLITE_OK) {
            while (sqlite3_step(stmt) == SQLITE_ROW) {
                auto text = [&](int col) {
                    const auto* t = sqlite3_column_text(stmt, col);
                    return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
                };
                rows.push_back({text(0), text(1), text(2), text(3)});
            }
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return rows;
}

// One run of the program in an environment.
class Program {
public:
    // `binary`: the desktop program by default, or the one built without the
    // desktop back end (KELVARA_HEADLESS_BINARY).
    Program(const ProgramEnv& env, std::string name, std::string binary = KELVARA_BINARY)
        : env_(env), name_(std::move(name)), binary_(std::move(binary)) {}

    bool start(const std::vector<std::string>& args) {
        std::vector<std::string> argv{binary_};
        argv.insert(argv.end(), args.begin(), args.end());
        return process_.start(argv, env_.vars(), out_path(), err_path());
    }

    std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        return process_.wait_exit(timeout);
    }
    void signal(int signo) const { process_.signal(signo); }
    bool running() { return process_.running(); }
    pid_t pid() const { return process_.pid(); }

    std::filesystem::path out_path() const { return env_.dir() / (name_ + ".out"); }
    std::filesystem::path err_path() const { return env_.dir() / (name_ + ".err"); }
    std::string out() const { return read_whole_file(out_path()); }
    std::string err() const { return read_whole_file(err_path()); }

private:
    const ProgramEnv& env_;
    std::string name_;
    std::string binary_;
    ChildProcess process_;
};

// The running program's loopback command bridge, as its bridge file names it.
class ProgramBridge {
public:
    // The bridge the program in `env` wrote down; none while there is no
    // readable bridge file.
    static std::optional<ProgramBridge> of(const ProgramEnv& env) {
        const nlohmann::json info =
            nlohmann::json::parse(read_whole_file(env.app_runtime() / "bridge.json"), nullptr, false);
        if (!info.is_object() || !info.contains("url") || !info.contains("token")) return std::nullopt;
        return ProgramBridge(info.at("url").get<std::string>(), info.at("token").get<std::string>());
    }

    ProgramBridge(std::string url, std::string token) : url_(std::move(url)), token_(std::move(token)) {}

    // Calls `command` with `args` (JSON text), with the bridge's own token
    // unless another is given.
    HttpReply call(const std::string& command, const std::string& args = "{}", const std::string& token = {}) const {
        return http_call("POST", url_ + "/ipc/" + command, args, "application/json", token.empty() ? token_ : token);
    }

    bool operator==(const ProgramBridge&) const = default;

private:
    std::string url_;
    std::string token_;
};

// What the program needs to run on a desktop of its own: a display server, a
// window manager, input, and a session bus with a keyring (read back with
// secret-tool).
inline const std::vector<std::string> kDesktopTools = {"Xvfb",           "openbox", "xdotool", "dbus-run-session",
                                                       "gnome-keyring-daemon", "secret-tool"};

// The program's environment on a private display with openbox, with a keyring
// of its own, and windows of the test's on that display.
class ProgramOnADesktop {
public:
    // With `keyring_now` false the session's keyring starts only when the test
    // starts it (env.keyring().start_keyring()).
    Result<void> start(bool keyring_now = true) {
        if (!display.start(true)) return unexpected("could not start Xvfb with openbox");
        if (!env.use_keyring(keyring_now)) return unexpected("could not start a D-Bus session with a keyring");
        env.set("DISPLAY", display.name());
        windows_ = std::make_unique<X11Windows>(display.name());
        if (!windows_->ok()) return unexpected("could not connect to the private display");
        return {};
    }

    X11Windows& windows() { return *windows_; }

    PrivateDisplay display;
    ProgramEnv env;

private:
    std::unique_ptr<X11Windows> windows_;
};

}  // namespace kelvara::testing
