#pragma once
// A private HOME and runtime folder per test, handed to the shell through its
// environment lookup, so that no test touches the user's files or another
// test's socket.
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "shell/headless/headless_app.h"
#include "shell/shell.h"

namespace kelvara::testing {

// The whole file ("" when it cannot be read).
inline std::string read_file(const std::filesystem::path& path) {
    std::string data;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        char buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) data.append(buffer, n);
        std::fclose(f);
    }
    return data;
}

// The real compiled-in configuration, without the page's files.
inline AppContext test_context() { return build_app_context(PageFiles{}); }

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kelvara-shell-test.XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// HOME, XDG_RUNTIME_DIR (0700) under one temporary folder.
class ShellEnv {
public:
    ShellEnv() {
        home_ = dir_.path() / "home";
        runtime_ = dir_.path() / "run";
        std::filesystem::create_directories(home_);
        std::filesystem::create_directories(runtime_);
        chmod(runtime_.c_str(), 0700);
        vars_["HOME"] = home_.string();
        vars_["XDG_RUNTIME_DIR"] = runtime_.string();
    }
    EnvLookup lookup() const {
        auto vars = vars_;
        return [vars](const char* name) -> std::optional<std::string> {
            auto it = vars.find(name);
            if (it == vars.end()) return std::nullopt;
            return it->second;
        };
    }
    void set(const std::string& name, std::string value) { vars_[name] = std::move(value); }
    void unset(const std::string& name) { vars_.erase(name); }
    const std::filesystem::path& home() const { return home_; }
    const std::filesystem::path& runtime() const { return runtime_; }
    std::filesystem::path app_runtime() const { return runtime_ / "com.timekelvara.desktop"; }
    const std::map<std::string, std::string>& vars() const { return vars_; }

private:
    TempDir dir_;
    std::filesystem::path home_;
    std::filesystem::path runtime_;
    std::map<std::string, std::string> vars_;
};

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
