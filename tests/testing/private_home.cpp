/*
 * Lays out the home and runtime folders and hands out their environment as a lookup function.
 */
#include "testing/private_home.h"

#include <sys/stat.h>

namespace kelvara::testing {

PrivateHome::PrivateHome() : home_(dir_.path() / "home"), runtime_(dir_.path() / "run") {
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(runtime_);
    // create_directories leaves the mode to the umask, which at 022 gives 0755, so the group's and
    // others' rights are taken away here.
    chmod(runtime_.c_str(), 0700);
    vars_ = {{"HOME", home_.string()}, {"XDG_RUNTIME_DIR", runtime_.string()}};
}

EnvLookup PrivateHome::lookup() const {
    return [vars = vars_](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

}  // namespace kelvara::testing
