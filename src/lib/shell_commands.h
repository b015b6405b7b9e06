#pragma once
// The small shell commands: the log folder, hiding the window into the tray,
// whether a tray exists, the idle time and quitting. Each runs on the main
// thread and touches no store.
#include <cstdint>
#include <string>

#include "platform/window_source.h"
#include "shell/core/app.h"
#include "support/result.h"

namespace kelvara {

// The application log directory as text (ill-formed UTF-8 replaced by U+FFFD),
// or the path facility's error text. "--log-dir" prints the same directory.
Result<std::string> log_directory(App& app);

// Shows the log directory in the file manager through the opener extension
// (the folder goes to the opener as one argument, never through a shell). The
// folder is not created: a missing one gives the opener's error text.
Result<void> reveal_log_directory(App& app);

// False when there is no tray or no window "main"; otherwise hides the window,
// tells the page ("window://hidden-to-tray") and answers true. Only a failing
// hide is an error.
Result<bool> hide_to_tray(App& app);

// Whether the set-up step built the tray.
bool get_tray_status(App& app);

// Whole seconds since the last keyboard or mouse input, from the desktop's idle
// counter (the same source the tracker samples); 0 when the system cannot tell
// or there is no source.
std::uint64_t get_idle_seconds(WindowSource* idle_source);

// Stops tracking (the open block is stored up to now), unregisters the global
// shortcuts and ends the program with status 0.
void quit_app(App& app);

}  // namespace kelvara
