#pragma once
// The tray icon, its menu and their refresh. Commands that change tracking,
// timers or focus sessions call refresh_tray on their own thread after they
// have released the store lock; it does nothing when no tray was built.
#include "shell/shell.h"
#include "support/result.h"

namespace kelvara {

struct TrayState;

Result<void> refresh_tray(App& app);

}  // namespace kelvara
