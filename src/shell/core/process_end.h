#pragma once
// The program's one way out once the event loop has ended. The exit hook
// joins the program's workers (tracker, focus monitor, tray refresh) with a
// bounded wait, so one busy past it may still be at work; returning from main
// would run static destructors under it. So the end flushes the standard streams and calls quick_exit, which
// runs no static destructors. With a restart requested, the program is
// executed anew in place of this process (same process id) with the given
// arguments, program path first. The new copy must inherit nothing of the
// old: by then the shell's clean-up has shut the extensions down (the
// single-instance lock, the log file) and joined the bridge, and the rest
// (the store's files, sockets, pipes) is opened close-on-exec. It gets the
// user's environment, without the settings the old copy made for its
// libraries (own_environment.h).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvara {

[[noreturn]] void end_process(int status, const std::optional<std::vector<std::string>>& restart_args = std::nullopt);

// The program file a restart executes, from the target of /proc/self/exe.
// An update that put a new file at the program's path leaves the target
// reading "{path} (deleted)": the restart then starts the new file, not the
// old one. Falls back to /proc/self/exe (the running file itself) when the
// path cannot be read or holds nothing executable.
std::string restart_program_file(std::optional<std::string_view> exe_link_target);

}  // namespace kelvara
