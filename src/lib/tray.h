#pragma once
// The tray icon, its menu and their refresh. Commands that change tracking,
// timers or focus sessions call refresh_tray on their own thread after they
// have released the store lock; it does nothing when no tray was built.
#include "shell/shell.h"
#include "support/result.h"

namespace kelvara {

struct TrayState;

Result<void> refresh_tray(App& app);

// Whether the set-up step built the tray (TrayState is registered).
bool tray_exists(App& app);

// Stops tracking (the open block is stored up to now), unregisters every global
// shortcut and asks the shell to end the loop with status 0. Failures are
// ignored. The tray's quit item and the command quit_app.
void quit_application(App& app);

}  // namespace kelvara
