#pragma once
// The shell on its headless back end with a private HOME and runtime folder
// per test (support/private_home.h), handed to the shell through its
// environment lookup, so that no test touches the user's files or another
// test's socket.
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "shell/core/builder.h"
#include "shell/headless/headless_app.h"
#include "shell/opener/opener.h"
#include "testing/private_home.h"
#include "testing/temp_dir.h"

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

// An opener that only remembers the URLs it was asked to open (from any thread).
class RecordingOpener : public Opener {
public:
    Result<void> open_url(std::string_view url) override {
        std::lock_guard lock(mutex_);
        opened_.emplace_back(url);
        return {};
    }
    Result<void> reveal_folder(const std::filesystem::path&) override { return {}; }
    std::vector<std::string> taken() {
        std::lock_guard lock(mutex_);
        return opened_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> opened_;
};

}  // namespace kelvara::testing
