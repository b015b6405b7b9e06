#pragma once
// The logging extension: installs the one output of the program's log facade
// (support/log.h), a file "kelvara-time.log" in the log directory. Lines read
// "[2026-03-08][14:05:09][desktop_lib][INFO] message" in UTC; the threshold
// is information. A file that would grow past 2 MiB is set aside as
// "kelvara-time_2026-03-08_14-05-09.log" (the UTC time of the rotation) and a
// new one begun; of the set-aside files only the two newest are kept. Nothing
// is written to the standard output.
//
// Built on spdlog: its UTC pattern formatter writes the line and its
// file_helper the file; the rotation rule is our own sink, since spdlog's
// rotating sink numbers its files instead of naming them by time.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "shell/core/extension.h"
#include "support/result.h"

namespace kelvara {

struct LogFileOptions {
    std::string stem = "kelvara-time";
    std::size_t max_bytes = 2 * 1024 * 1024;
    std::size_t keep = 2;
    // The time of each line and of each rotation.
    std::function<std::chrono::system_clock::time_point()> clock = [] { return std::chrono::system_clock::now(); };
};

class LogFile;

// Opens (appending) `dir`/{stem}.log, creating the folder, and installs it as
// the facade's sink with the information threshold. The returned handle
// flushes and uninstalls when it goes.
Result<std::shared_ptr<LogFile>> install_log_file(const std::filesystem::path& dir, LogFileOptions options = {});

class LogFile {
public:
    virtual ~LogFile() = default;
    virtual void flush() = 0;
};

// The page's records arrive as "plugin:log|log" {"level": 1 trace, 2 debug,
// 3 information, 4 warning, 5 error, "message": text} and are written with the
// target "webview" under the same threshold as the native records; line breaks
// in the message are written as "\n" so that a record stays one line.
class LoggingExtension : public Extension {
public:
    explicit LoggingExtension(LogFileOptions options = {}) : options_(std::move(options)) {}
    std::string_view name() const override { return "log"; }
    Result<StartDecision> initialize(App& app) override;
    void shut_down(App& app) override;
    bool handle_command(App& app, CommandCall& call) override;

private:
    LogFileOptions options_;
    std::shared_ptr<LogFile> file_;
};

}  // namespace kelvara
