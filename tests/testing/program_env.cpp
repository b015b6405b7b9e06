/*
 * Fills a private home's environment with what the program needs as a child process, and swaps in
 * a keyring session's bus address when a test asks for one.
 */
#include "testing/program_env.h"

#include <cstdlib>

namespace kelvara::testing {

ProgramEnv::ProgramEnv() {
    set("PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    set("XDG_DATA_HOME", (home() / ".local/share").string());
    set("XDG_STATE_HOME", (home() / ".local/state").string());
    set("XDG_CONFIG_HOME", (home() / ".config").string());
    set("KELVARA_SHELL", "headless");
    // No credential store unless a test starts one: never the session's.
    set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir() / "no-bus").string());
    // A variable that is unset here stays unset for the program, rather than being passed on as
    // empty.
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "LANG"})
        if (const char* value = std::getenv(keep)) set(keep, value);
}

bool ProgramEnv::use_keyring(bool keyring_now) {
    // The bus address changes only after a successful start, so a failed one leaves the
    // environment as it was.
    if (!keyring_.start(home(), runtime(), dir(), keyring_now)) return false;
    set("DBUS_SESSION_BUS_ADDRESS", keyring_.address());
    return true;
}

std::string ProgramEnv::stored_secret(const std::string& key) const {
    return keyring_.lookup("com.timekelvara.desktop", key);
}

}  // namespace kelvara::testing
