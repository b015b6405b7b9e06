// The real program restarting itself at the page's request: the running copy
// ends the normal way (its open block written once, its lock and bridge
// released) and starts again in the same process, without the launch's
// arguments, with a fresh bridge that answers.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.h"
#include "x11/private_display.h"
#include "x11/x11_windows.h"

namespace kelvara {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

std::string read_whole_file(const fs::path& path) {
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
// start slowly, so the bounds are generous).
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return done();
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

bool on_path(const std::string& program) {
    return testing::run_program({"sh", "-c", "command -v " + program + " >/dev/null"}, "");
}

// The program as our child, in an environment of its own; killed and reaped
// when the test ends early.
class Child {
public:
    ~Child() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
               const fs::path& out, const fs::path& err) {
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
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        const int rc = posix_spawn(&pid_, argp[0], &actions, nullptr, argp.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) pid_ = -1;
        return pid_ > 0;
    }
    // Still our child and not ended: a restart in place never ends it.
    bool running() {
        if (pid_ <= 0 || status_) return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    std::optional<int> end(int signo) {
        if (running()) ::kill(pid_, signo);
        wait_until([this] { return !running(); });
        return status_;
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

struct Reply {
    int status = 0;
    std::string body;
};

Reply call(const json& bridge, const std::string& command, const std::string& args = "{}") {
    httplib::Client client(bridge.at("url").get<std::string>());
    client.set_read_timeout(30, 0);
    const httplib::Headers headers{{"Authorization", "Bearer " + bridge.at("token").get<std::string>()}};
    auto result = client.Post(("/ipc/" + command).c_str(), headers, args, "application/json");
    if (!result) return {};
    return {result->status, result->body};
}

// The files of the program's own folders that a descriptor of `pid` holds,
// with how many descriptors hold each.
std::map<std::string, int> open_files_under(pid_t pid, const fs::path& folder) {
    std::map<std::string, int> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        const fs::path target = fs::read_symlink(entry.path(), ec);
        if (!ec && target.string().starts_with(folder.string())) ++files[target.string()];
    }
    return files;
}

TEST(Restart, ThePageRestartsTheProgramWhichWritesItsOpenBlockOnceAndComesBack) {
    const bool tools = on_path("Xvfb") && on_path("openbox") && on_path("xdotool");
    if (!tools) {
        if (std::getenv("CI") != nullptr) FAIL() << "Xvfb, openbox or xdotool missing";
        GTEST_SKIP() << "a desktop session's tools are missing: run scripts/setup";
    }
    testing::PrivateDisplay display;
    ASSERT_TRUE(display.start(true)) << "could not start Xvfb with openbox";
    testing::X11Windows windows(display.name());
    ASSERT_TRUE(windows.ok());

    testing::TempDir dir;
    const fs::path home = dir.path() / "home";
    const fs::path runtime = dir.path() / "run";
    fs::create_directories(home);
    fs::create_directory(runtime);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    std::map<std::string, std::string> env{
        {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
        {"HOME", home.string()},
        {"XDG_RUNTIME_DIR", runtime.string()},
        {"XDG_DATA_HOME", (home / ".local/share").string()},
        {"XDG_STATE_HOME", (home / ".local/state").string()},
        {"XDG_CONFIG_HOME", (home / ".config").string()},
        {"KELVARA_SHELL", "headless"},
        {"DISPLAY", display.name()},
        // No credential store: titles stay unencrypted, which this test does not read.
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-bus").string()},
    };
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char* value = std::getenv(keep)) env[keep] = value;
    const fs::path log_file = home / ".local/state/com.timekelvara.desktop/logs/kelvara-time.log";
    const fs::path bridge_file = runtime / "com.timekelvara.desktop/bridge.json";
    auto log = [&] { return read_whole_file(log_file); };
    auto bridge_info = [&] { return json::parse(read_whole_file(bridge_file), nullptr, false); };

    // Started at login: the window stays hidden.
    Child program;
    ASSERT_TRUE(program.start({KELVARA_BINARY, "--autostart"}, env, dir.path() / "out", dir.path() / "err"));
    ASSERT_TRUE(wait_until([&] {
        return log().find("tracking started on launch (autostart=true)") != std::string::npos || !program.running();
    }));
    ASSERT_TRUE(program.running()) << read_whole_file(dir.path() / "err");
    const json first_bridge = bridge_info();
    ASSERT_TRUE(first_bridge.is_object());

    // A window in front until the tracker has a block open for it.
    const auto alpha = windows.create({"Alpha title", std::nullopt, std::string("alpha\0AlphaApp\0", 15)});
    ASSERT_TRUE(windows.activate(alpha));
    ASSERT_TRUE(wait_until(
        [&] { return call(first_bridge, "get_current_window").body.find("AlphaApp") != std::string::npos; }));
    // A block shorter than a whole second is not stored: let this one grow.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(call(first_bridge, "list_activity", R"({"limit":10})").body, "[]");

    const Reply restarted = call(first_bridge, "plugin:process|restart");
    EXPECT_EQ(restarted.status, 200);
    EXPECT_EQ(restarted.body, "null");

    // The same process, started anew without "--autostart".
    ASSERT_TRUE(wait_until([&] {
        return log().find("tracking started on launch (autostart=false)") != std::string::npos || !program.running();
    })) << log();
    ASSERT_TRUE(program.running()) << read_whole_file(dir.path() / "err");
    EXPECT_EQ(count_of(log(), "tracking started on launch"), 2u) << log();

    // A fresh bridge answers; the block that was open is stored once.
    ASSERT_TRUE(wait_until([&] {
        const json info = bridge_info();
        return info.is_object() && info != first_bridge;
    }));
    const json second_bridge = bridge_info();
    const Reply listed = call(second_bridge, "list_activity", R"({"limit":10})");
    ASSERT_EQ(listed.status, 200) << listed.body;
    const json blocks = json::parse(listed.body, nullptr, false);
    ASSERT_TRUE(blocks.is_array()) << listed.body;
    ASSERT_EQ(blocks.size(), 1u) << listed.body;
    EXPECT_EQ(blocks[0].at("appName"), "AlphaApp");

    // Nothing of the old copy stayed open in the new one: each of the
    // program's files (lock, store, log) is held once.
    const auto files = open_files_under(program.pid(), home);
    const auto in_runtime = open_files_under(program.pid(), runtime);
    EXPECT_EQ(in_runtime.size(), 1u);  // the single-instance lock
    for (const auto& [file, count] : files) EXPECT_EQ(count, 1) << file;
    for (const auto& [file, count] : in_runtime) EXPECT_EQ(count, 1) << file;

    EXPECT_EQ(program.end(SIGTERM), 0) << read_whole_file(dir.path() / "err");
}

}  // namespace
}  // namespace kelvara
