#pragma once
// Bringing the window "main" up: the one routine the link, launch-argument and
// second-start paths use.
#include "shell/shell.h"

namespace kelvara {

// Shows the window "main", restores it from the task bar and gives it the
// focus; each step is tried even when an earlier one failed, and failures are
// ignored. Nothing happens when the window does not exist.
void show_main_window(App& app);

}  // namespace kelvara
