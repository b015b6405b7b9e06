#include "testing/keyring_session.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace kelvara::testing {

using namespace std::chrono_literals;

namespace {
// It only guards this throwaway keyring.
constexpr const char* kPassword = "kelvara-entry-test";
}  // namespace

bool KeyringSession::tools_present() { return on_path("dbus-run-session") && on_path("gnome-keyring-daemon"); }

bool KeyringSession::start(const std::filesystem::path& home, const std::filesystem::path& runtime,
                           const std::filesystem::path& dir) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    keep_alive_ = fds[1];
    const auto address_file = dir / "bus-address";
    const Environment env{
        {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
        {"HOME", home.string()},
        {"XDG_RUNTIME_DIR", runtime.string()},
        {"XDG_DATA_HOME", (home / ".local/share").string()},
        {"XDG_CONFIG_HOME", (home / ".config").string()},
        {"ADDRESS_FILE", address_file.string()},
        {"KEYRING_PASSWORD", kPassword},
    };
    const std::string inner =
        "printf %s \"$KEYRING_PASSWORD\" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1;"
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
