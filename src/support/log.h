#pragma once
// The program's one logging facade. Subsystems log through it with a target
// (the shell's own records use "desktop_lib", the store "desktop_lib::db");
// the shell installs the file sink at start-up. Until then records go nowhere:
// nothing is ever written to the standard output.
//
// Never pass window titles, application names, tokens or passwords here; use
// redact_for_log for names and titles.
#include <functional>
#include <string_view>

namespace kelvara {

enum class LogLevel { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

using LogSink = std::function<void(LogLevel, std::string_view target, std::string_view message)>;

// Replaces the sink and the threshold; records below the threshold are dropped
// before any formatting work.
void set_log_sink(LogSink sink, LogLevel threshold);
bool log_enabled(LogLevel level);
void log_record(LogLevel level, std::string_view target, std::string_view message);

}  // namespace kelvara
