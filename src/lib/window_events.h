#pragma once
// How the window "main" comes up and goes away. With a tray, closing the
// window only hides it and the program lives on in the tray; without one,
// closing it ends the program. The global shortcut brings the window forward
// and asks the page for its focus action. All three run on the main thread.
#include <string_view>

#include "shell/core/app.h"

namespace kelvara {

inline constexpr std::string_view kHiddenToTrayEvent = "window://hidden-to-tray";

// The window-event handler: a close request, when a tray exists, becomes
// hiding the window and "window://hidden-to-tray" (payload null). Every other
// event, and every close without a tray, is left to the shell.
void on_window_event(App& app, Window& window, WindowEvent& event);

// The handler of the global shortcut: on the press only, shows and focuses the
// window "main" (without unminimizing it) and sends "tray://command" "focus".
void on_focus_shortcut(App& app, const Accelerator& shortcut, ShortcutState state);

// Brings the window "main" up: show, unminimize, focus, each tried even when an
// earlier one failed; does nothing when the window does not exist.
void show_main_window(App& app);

}  // namespace kelvara
