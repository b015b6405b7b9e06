#pragma once
// The shell on its headless back end with a private HOME and runtime folder
// per test (support/private_home.h), handed to the shell through its
// environment lookup, so that no test touches the user's files or another
// test's socket.
#include <filesystem>
#include <string>

#include "shell/headless/headless_app.h"
#include "shell/shell.h"
#include "support/private_home.h"
#include "support/temp_dir.h"

namespace kelvara::testing {

using ShellEnv = PrivateHome;

// The whole file ("" when it cannot be read).
inline std::string read_file(const std::filesystem::path& path) { return read_whole_file(path); }

// The real compiled-in configuration, without the page's files.
inline AppContext test_context() { return build_app_context(PageFiles{}); }

// A builder for the headless back end with the test's environment; the bridge
// is off unless asked for, and signals are left alone unless asked for.
inline AppBuilder headless_builder(const ShellEnv& env, HeadlessOptions options = {}, bool bridge = false) {
    options.bridge = bridge;
    AppBuilder builder([options](AppParts parts) { return build_headless_app(std::move(parts), options); });
    builder.env(env.lookup()).args({"kelvara-time"}).handle_exit_signals(false);
    return builder;
}

inline HeadlessApp& headless(App& app) { return dynamic_cast<HeadlessApp&>(app); }

}  // namespace kelvara::testing
