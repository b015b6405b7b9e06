/*
 * Works out the application's directories from environment lookups passed in as a function. Data
 * and log paths are only computed, while the runtime folder is also created and checked on disk.
 * Each of the three carries its own Result, so one that fails leaves the others usable.
 */
#include "shell/core/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kelvara {

namespace fs = std::filesystem;

EnvLookup process_env() {
    return [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (!value) return std::nullopt;
        return std::string(value);
    };
}

Result<fs::path> xdg_base_dir(const EnvLookup& env, const char* variable, const char* home_fallback,
                          std::string_view what) {
    // An unset, empty or relative value falls through to HOME. With HOME=/home/u and the fallback
    // ".local/state", the result is /home/u/.local/state.
    if (auto value = env(variable); value && !value->empty() && fs::path(*value).is_absolute())
        return fs::path(*value);
    auto home = env("HOME");
    if (!home || home->empty())
        return unexpected("could not resolve the " + std::string(what) + ": HOME is not set and " +
                          variable + " holds no absolute path");
    if (!fs::path(*home).is_absolute())
        return unexpected("could not resolve the " + std::string(what) + ": HOME is not an absolute path");
    return fs::path(*home) / home_fallback;
}

namespace {

std::string os_error(int err) { return std::strerror(err); }

}  // namespace

AppPaths resolve_app_paths(std::string_view identifier, const EnvLookup& env) {
    // The two empty errors only fill the fields until the branches below assign them. The runtime
    // folder is made on disk right here.
    AppPaths paths{unexpected(""), unexpected(""), app_runtime_dir(identifier, env)};
    if (auto base = xdg_base_dir(env, "XDG_DATA_HOME", ".local/share", "application data directory"))
        paths.data_dir = *base / std::string(identifier);
    else
        paths.data_dir = forward_error(base);
    if (auto base = xdg_base_dir(env, "XDG_STATE_HOME", ".local/state", "application log directory"))
        paths.log_dir = *base / std::string(identifier) / "logs";
    else
        paths.log_dir = forward_error(base);
    return paths;
}

Result<fs::path> app_runtime_dir(std::string_view identifier, const EnvLookup& env) {
    auto runtime = env("XDG_RUNTIME_DIR");
    if (!runtime || runtime->empty())
        return unexpected(
            "XDG_RUNTIME_DIR is not set: the single-instance lock and the command bridge need the "
            "user's runtime directory");
    fs::path base(*runtime);
    if (!base.is_absolute()) return unexpected("XDG_RUNTIME_DIR is not an absolute path");

    const uid_t uid = geteuid();
    // stat follows links, so the runtime directory itself may be a symbolic link to a directory of
    // this user.
    struct stat st {};
    if (stat(base.c_str(), &st) != 0)
        return unexpected("cannot use the runtime directory " + base.string() + ": " + os_error(errno));
    if (!S_ISDIR(st.st_mode) || st.st_uid != uid)
        return unexpected("the runtime directory " + base.string() + " is not a directory of this user");

    // `identifier` must be a relative name: joining an absolute path would replace the base
    // instead of extending it.
    fs::path dir = base / std::string(identifier);
    // Creating first and accepting EEXIST avoids a gap between a test and the creation. What
    // already stands there is judged by the checks that follow.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return unexpected("cannot create " + dir.string() + ": " + os_error(errno));
    // lstat, unlike the stat above, does not follow a link, so a symbolic link at this place fails
    // the directory test.
    if (lstat(dir.c_str(), &st) != 0) return unexpected("cannot use " + dir.string() + ": " + os_error(errno));
    if (!S_ISDIR(st.st_mode) || st.st_uid != uid)
        return unexpected(dir.string() + " is not a private directory of this user");
    // A folder of this user with wider rights is narrowed, not refused: 0755 & 077 leaves 055, so
    // chmod sets 0700. It is an error only when that fails.
    if ((st.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0)
        return unexpected("cannot make " + dir.string() + " private: " + os_error(errno));
    return dir;
}

}  // namespace kelvara
