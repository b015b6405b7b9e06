#include "testing/keyring_session.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace kelvara::testing {

using namespace std::chrono_literals;

namespace {
// It only guards this throwaway keyring.
constexpr const char* kPassword = "kelvara-entry-test";
}  // namespace

bool KeyringSession::tools_present() { return on_path("dbus-run-session") && on_path("gnome-keyring-daemon"); }

std::filesystem::path write_bus_config_without_services(const std::filesystem::path& dir) {
    const auto config = dir / "bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>unix:dir="
                          << dir.string()
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                             "<allow own=\"*\"/></policy></busconfig>\n";
    return config;
}

Environment KeyringSession::session_env(const std::filesystem::path& address_file) const {
    return Environment{
        {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
        {"HOME", home_.string()},
        {"XDG_RUNTIME_DIR", runtime_.string()},
        {"XDG_DATA_HOME", (home_ / ".local/share").string()},
        {"XDG_CONFIG_HOME", (home_ / ".config").string()},
        {"ADDRESS_FILE", address_file.string()},
        {"KEYRING_PASSWORD", kPassword},
    };
}

bool KeyringSession::start(const std::filesystem::path& home, const std::filesystem::path& runtime,
                           const std::filesystem::path& dir, bool keyring_now) {
    home_ = home;
    runtime_ = runtime;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    keep_alive_ = fds[1];
    const auto address_file = dir / "bus-address";
    std::vector<std::string> session = {"dbus-run-session"};
    if (!keyring_now) {
        const auto config = write_bus_config_without_services(dir);
        session.push_back("--config-file=" + config.string());
    }
    const std::string keyring =
        keyring_now ? "printf %s \"$KEYRING_PASSWORD\" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1;"
                    : "";
    const std::string inner =
        keyring +
        " printf %s \"$DBUS_SESSION_BUS_ADDRESS\" > \"$ADDRESS_FILE.part\" && mv \"$ADDRESS_FILE.part\" \"$ADDRESS_FILE\";"
        " exec cat >/dev/null";
    session.insert(session.end(), {"--", "sh", "-c", inner});
    const bool started = process_.start(session, session_env(address_file), dir / "session.out",
                                        dir / "session.err", fds[0]);
    close(fds[0]);
    if (!started) return false;
    if (!wait_until([&] { return std::filesystem::exists(address_file); }, 20s)) return false;
    address_ = read_whole_file(address_file);
    return !address_.empty();
}

bool KeyringSession::start_keyring() const {
    Environment env = session_env({});
    env["DBUS_SESSION_BUS_ADDRESS"] = address_;
    return run_program({"sh", "-c",
                        "printf %s \"$KEYRING_PASSWORD\" | gnome-keyring-daemon --unlock --components=secrets >/dev/null"},
                       env);
}

std::optional<pid_t> KeyringSession::pid_on(const std::string& bus_address) {
    const std::string text = output_of({std::string(KELVARA_SOURCE_DIR) + "/scripts/lib/keyring-control", "pid"},
                                       inherited_environment({{"DBUS_SESSION_BUS_ADDRESS", bus_address}}));
    try {
        const long pid = std::stol(text);
        if (pid > 1) return static_cast<pid_t>(pid);
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

StoppedProcess::StoppedProcess(pid_t pid) : pid_(pid), stopped_(kill(pid, SIGSTOP) == 0) {}

void StoppedProcess::resume() {
    if (stopped_) kill(pid_, SIGCONT);
    stopped_ = false;
}

namespace {

// The tracer of each thread of `pid`, as the kernel sees it.
std::vector<pid_t> tracers_of(pid_t pid) {
    std::vector<pid_t> tracers;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        const std::string status = read_whole_file(task.path() / "status");
        const auto at = status.find("TracerPid:");
        if (at == std::string::npos) continue;  // the thread ended meanwhile
        tracers.push_back(static_cast<pid_t>(std::atol(status.c_str() + at + 10)));
    }
    return tracers;
}

std::size_t count_of(const std::string& text, const std::string& word) {
    std::size_t n = 0;
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + word.size())) ++n;
    return n;
}

}  // namespace

SlowKeyringDisk::SlowKeyringDisk(pid_t pid, std::chrono::milliseconds delay, const std::filesystem::path& log)
    : log_(log) {
    // A log shared by several holds already says "attached": only what this
    // strace adds counts.
    std::error_code error;
    log_from_ = std::filesystem::exists(log, error) ? std::filesystem::file_size(log, error) : 0;
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(delay).count();
    // The held calls go to the log with strace's messages (its standard error).
    // -f: the kernel hands strace every thread the keyring starts later, before
    // it runs.
    if (!strace_.start({"strace", "-f", "-p", std::to_string(pid), "-e", "trace=fsync,fdatasync", "-e",
                        "inject=fsync,fdatasync:delay_enter=" + std::to_string(micros)},
                       inherited_environment(), "/dev/null", log))
        return;
    // strace writes "attached" once every thread is seized and stopped; until
    // then a write could slip past. The kernel's word that strace traces each
    // thread backs that up (strace goes on when it fails to seize one).
    const std::string attached = "Process " + std::to_string(pid) + " attached";
    attached_ = wait_until(
        [&] {
            if (!strace_.running()) return true;
            if (read_whole_file(log).find(attached, log_from_) == std::string::npos) return false;
            const auto tracers = tracers_of(pid);
            return !tracers.empty() &&
                   std::all_of(tracers.begin(), tracers.end(), [&](pid_t t) { return t == strace_.pid(); });
        },
        20s);
    attached_ = attached_ && strace_.running();
}

std::size_t SlowKeyringDisk::held() const {
    const std::string text = read_whole_file(log_);
    const std::string ours = log_from_ < text.size() ? text.substr(log_from_) : "";
    return count_of(ours, "fsync(") + count_of(ours, "fdatasync(");
}

KeyringSession::~KeyringSession() {
    if (keep_alive_ >= 0) close(keep_alive_);
    (void)process_.wait_exit(10s);
}

std::string KeyringSession::lookup(const std::string& service, const std::string& account) const {
    return output_of({"secret-tool", "lookup", "service", service, "account", account},
                     inherited_environment({{"DBUS_SESSION_BUS_ADDRESS", address_}}));
}

bool KeyringSession::lock() const { return lock_keyring(address_); }

bool KeyringSession::unlock() const { return unlock_keyring(address_, kPassword); }

namespace {

std::string keyring_control() { return std::string(KELVARA_SOURCE_DIR) + "/scripts/lib/keyring-control"; }

}  // namespace

bool lock_keyring(const std::string& bus_address) {
    return run_program({keyring_control(), "lock"}, inherited_environment({{"DBUS_SESSION_BUS_ADDRESS", bus_address}}));
}

bool unlock_keyring(const std::string& bus_address, const std::string& password) {
    // The password goes through a pipe of the shell, never the command line.
    return run_program({"sh", "-c", "printf %s \"$KEYRING_PASSWORD\" | \"$0\" unlock", keyring_control()},
                       inherited_environment({{"DBUS_SESSION_BUS_ADDRESS", bus_address}, {"KEYRING_PASSWORD", password}}));
}

}  // namespace kelvara::testing
