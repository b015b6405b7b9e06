#pragma once
// Where the application keeps its files on Linux (XDG base directories):
//   data:    $XDG_DATA_HOME (default ~/.local/share)/{identifier}
//   logs:    $XDG_STATE_HOME (default ~/.local/state)/{identifier}/logs
//   runtime: $XDG_RUNTIME_DIR/{identifier}  (single-instance socket, bridge file)
// A relative XDG value is ignored, as the XDG base-directory rules ask. A missing
// HOME (or runtime directory) is an error text, never a crash.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace kelvara {

// Reads one environment variable; none when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
EnvLookup process_env();

struct AppPaths {
    Result<std::filesystem::path> data_dir;
    Result<std::filesystem::path> log_dir;
    Result<std::filesystem::path> runtime_dir;
};

// An XDG base directory: `variable` when it holds an absolute path, else HOME
// joined with `home_fallback` (".config", ".cache", ".local/share", …); the
// error names `what`.
Result<std::filesystem::path> xdg_base_dir(const EnvLookup& env, const char* variable, const char* home_fallback,
                                           std::string_view what);

// Resolves the directories. Only the private runtime folder is created (see
// app_runtime_dir); the data and log folders are made by their users.
AppPaths resolve_app_paths(std::string_view identifier, const EnvLookup& env);

// $XDG_RUNTIME_DIR/{identifier}, created with mode 0700 when missing. Refused
// when the variable is unset or relative, when the runtime directory is not
// this user's, or when the folder exists and is not a private directory of
// this user (another user could then reach the socket and the bridge token).
Result<std::filesystem::path> app_runtime_dir(std::string_view identifier, const EnvLookup& env);

}  // namespace kelvara
