#pragma once
// Running the real program (KELVARA_BINARY) as a child process in a private
// environment: its own HOME, data, state and runtime folders, the headless
// shell, no display and no session bus unless the test gives one. Its
// standard output and error go to files the test reads while it runs.
//
// A private D-Bus session with an unlocked gnome-keyring is available per
// test (KeyringSession), so that tests running side by side never share the
// title key of one keyring.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

extern char** environ;

namespace kelvara::testing {

using namespace std::chrono_literals;

inline std::string read_whole_file(const std::filesystem::path& path) {
    std::string data;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        char buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) data.append(buffer, n);
        std::fclose(f);
    }
    return data;
}

// Polls `done` until it holds or `timeout` has passed (the sanitizer builds
// start slowly, so callers give generous bounds).
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return done();
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

inline bool in_ci() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && *ci != '\0';
}

inline bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return false;
    std::string all = path;
    std::size_t start = 0;
    while (start <= all.size()) {
        std::size_t end = all.find(':', start);
        if (end == std::string::npos) end = all.size();
        const std::filesystem::path candidate = std::filesystem::path(all.substr(start, end - start)) / program;
        if (access(candidate.c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

// A child process; killed (SIGKILL) and reaped when the object goes unless it
// has ended.
class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() { kill_now(); }

    // `stdin_fd` (when >= 0) becomes the child's standard input, else /dev/null.
    bool start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
               const std::filesystem::path& out, const std::filesystem::path& err, int stdin_fd = -1) {
        std::vector<std::string> env_text;
        for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> args = argv;
        std::vector<char*> argp;
        for (auto& a : args) argp.push_back(a.data());
        argp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (stdin_fd >= 0)
            posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
        else
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        const int rc = posix_spawnp(&pid_, argp[0], &actions, nullptr, argp.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) pid_ = -1;
        status_.reset();
        return pid_ > 0;
    }

    bool running() {
        poll_exit();
        return pid_ > 0 && !status_;
    }

    void signal(int signo) const {
        if (pid_ > 0 && !status_) ::kill(pid_, signo);
    }

    // The exit status once it ended; a death by a signal reads as 128 + the signal.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = 60s) {
        if (pid_ <= 0) return std::nullopt;
        wait_until([this] { return poll_exit(); }, timeout);
        return status_;
    }

    void kill_now() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            waitpid(pid_, &status, 0);
            status_ = 128 + SIGKILL;
        }
    }

    pid_t pid() const { return pid_; }

private:
    bool poll_exit() {
        if (status_) return true;
        if (pid_ <= 0) return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
    }

    pid_t pid_ = -1;
    std::optional<int> status_;
};

// A D-Bus session with an unlocked gnome-keyring of its own, kept in `home`.
// It lives until the object goes: the session's child waits on a pipe that
// only this process holds, so the session also ends should the test die.
class KeyringSession {
public:
    static bool tools_present() { return on_path("dbus-run-session") && on_path("gnome-keyring-daemon"); }

    bool start(const std::filesystem::path& home, const std::filesystem::path& runtime, const std::filesystem::path& dir) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        keep_alive_ = fds[1];
        const auto address_file = dir / "bus-address";
        std::map<std::string, std::string> env{
            {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
            {"HOME", home.string()},
            {"XDG_RUNTIME_DIR", runtime.string()},
            {"XDG_DATA_HOME", (home / ".local/share").string()},
            {"XDG_CONFIG_HOME", (home / ".config").string()},
            {"ADDRESS_FILE", address_file.string()},
        };
        // The password only guards this throwaway keyring.
        const std::string inner =
            "printf %s kelvara-entry-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1;"
            " printf %s \"$DBUS_SESSION_BUS_ADDRESS\" > \"$ADDRESS_FILE.part\" && mv \"$ADDRESS_FILE.part\" \"$ADDRESS_FILE\";"
            " exec cat >/dev/null";
        const bool started = process_.start({"dbus-run-session", "--", "sh", "-c", inner}, env, dir / "session.out",
                                            dir / "session.err", fds[0]);
        close(fds[0]);
        if (!started) return false;
        if (!wait_until([&] { return std::filesystem::exists(address_file); }, 20s)) return false;
        address_ = read_whole_file(address_file);
        return !address_.empty();
    }

    ~KeyringSession() {
        if (keep_alive_ >= 0) close(keep_alive_);
        (void)process_.wait_exit(10s);
    }

    const std::string& address() const { return address_; }

private:
    ChildProcess process_;
    int keep_alive_ = -1;
    std::string address_;
};

// One private environment for the program: every folder it uses lies under
// one temporary folder. Copies of the program started from the same
// environment meet as first and second copy.
class ProgramEnv {
public:
    ProgramEnv() {
        home_ = dir_.path() / "home";
        runtime_ = dir_.path() / "run";
        std::filesystem::create_directories(home_);
        std::filesystem::create_directories(runtime_);
        chmod(runtime_.c_str(), 0700);
        vars_ = {
            {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
            {"HOME", home_.string()},
            {"XDG_RUNTIME_DIR", runtime_.string()},
            {"XDG_DATA_HOME", (home_ / ".local/share").string()},
            {"XDG_STATE_HOME", (home_ / ".local/state").string()},
            {"XDG_CONFIG_HOME", (home_ / ".config").string()},
            {"KELVARA_SHELL", "headless"},
            // No credential store unless a test starts one: never the session's.
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_.path() / "no-bus").string()},
        };
        for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "LANG"})
            if (const char* value = std::getenv(keep)) vars_[keep] = value;
    }

    // Starts a keyring session and points the program at it.
    bool use_keyring() {
        if (!keyring_.start(home_, runtime_, dir_.path())) return false;
        vars_["DBUS_SESSION_BUS_ADDRESS"] = keyring_.address();
        return true;
    }

    void set(const std::string& name, std::string value) { vars_[name] = std::move(value); }
    void unset(const std::string& name) { vars_.erase(name); }
    const std::map<std::string, std::string>& vars() const { return vars_; }

    const std::filesystem::path& dir() const { return dir_.path(); }
    const std::filesystem::path& home() const { return home_; }
    std::filesystem::path data_dir() const { return home_ / ".local/share/com.timekelvara.desktop"; }
    std::filesystem::path database() const { return data_dir() / "activity.db"; }
    std::filesystem::path log_dir() const { return home_ / ".local/state/com.timekelvara.desktop/logs"; }
    std::filesystem::path log_file() const { return log_dir() / "kelvara-time.log"; }
    std::string log() const { return read_whole_file(log_file()); }

    // The credential store's value of `key` for the program, through secret-tool.
    std::string stored_secret(const std::string& key) const {
        const std::string command = "env DBUS_SESSION_BUS_ADDRESS='" + keyring_.address() +
                                    "' secret-tool lookup service com.timekelvara.desktop account " + key + " 2>/dev/null";
        std::string out;
        if (std::FILE* p = popen(command.c_str(), "r")) {
            char buffer[256];
            std::size_t n = 0;
            while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
            pclose(p);
        }
        return out;
    }

private:
    TempDir dir_;
    std::filesystem::path home_;
    std::filesystem::path runtime_;
    std::map<std::string, std::string> vars_;
    KeyringSession keyring_;
};

// One run of the program in an environment.
class Program {
public:
    Program(const ProgramEnv& env, std::string name) : env_(env), name_(std::move(name)) {}

    bool start(const std::vector<std::string>& args) {
        std::vector<std::string> argv{KELVARA_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        return process_.start(argv, env_.vars(), out_path(), err_path());
    }

    std::optional<int> wait_exit(std::chrono::milliseconds timeout = 60s) { return process_.wait_exit(timeout); }
    void signal(int signo) const { process_.signal(signo); }
    bool running() { return process_.running(); }

    std::filesystem::path out_path() const { return env_.dir() / (name_ + ".out"); }
    std::filesystem::path err_path() const { return env_.dir() / (name_ + ".err"); }
    std::string out() const { return read_whole_file(out_path()); }
    std::string err() const { return read_whole_file(err_path()); }

private:
    const ProgramEnv& env_;
    std::string name_;
    ChildProcess process_;
};

}  // namespace kelvara::testing
