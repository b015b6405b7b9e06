#pragma once
// A private HOME and runtime folder (mode 0700) under one temporary folder,
// and the environment that points the program at them, so that no test
// touches the user's files or another test's socket.
#include <filesystem>
#include <map>
#include <string>

#include "shell/core/paths.h"
#include "testing/temp_dir.h"

namespace kelvara::testing {

class PrivateHome {
public:
    // The environment holds HOME and XDG_RUNTIME_DIR.
    PrivateHome();

    void set(const std::string& name, std::string value) { vars_[name] = std::move(value); }
    void unset(const std::string& name) { vars_.erase(name); }
    const std::map<std::string, std::string>& vars() const { return vars_; }
    std::map<std::string, std::string>& vars() { return vars_; }
    // The environment as the shell looks names up (a copy: later changes do not reach it).
    EnvLookup lookup() const;

    // The temporary folder that holds everything.
    const std::filesystem::path& dir() const { return dir_.path(); }
    const std::filesystem::path& home() const { return home_; }
    const std::filesystem::path& runtime() const { return runtime_; }

    // The program's own folders under them where no XDG variable moves them.
    std::filesystem::path app_runtime() const { return runtime_ / kAppId; }
    std::filesystem::path data_dir() const { return home_ / ".local/share" / kAppId; }
    std::filesystem::path database() const { return data_dir() / "activity.db"; }
    std::filesystem::path log_dir() const { return home_ / ".local/state" / kAppId / "logs"; }
    std::filesystem::path log_file() const { return log_dir() / "kelvara-time.log"; }
    std::string log() const { return read_whole_file(log_file()); }

private:
    static constexpr const char* kAppId = "com.timekelvara.desktop";

    TempDir dir_;
    std::filesystem::path home_;
    std::filesystem::path runtime_;
    std::map<std::string, std::string> vars_;
};

}  // namespace kelvara::testing
