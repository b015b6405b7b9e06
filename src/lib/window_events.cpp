#include "lib/window_events.h"

#include "lib/tray.h"

namespace kelvara {

void on_window_event(App& app, Window& window, WindowEvent& event) {
    if (event.kind != WindowEvent::Kind::CloseRequested) return;
    // No tray: the close goes ahead, and with its only window gone the program
    // ends through its normal exit.
    if (!app.try_state<TrayState>()) return;
    event.prevent_close();
    (void)window.hide();
    (void)app.emit(kHiddenToTrayEvent, "null");
}

void on_focus_shortcut(App& app, const Accelerator& shortcut, ShortcutState state) {
    (void)shortcut;  // the only one registered
    if (state != ShortcutState::Pressed) return;
    if (auto window = app.get_window("main")) {
        (void)window->show();
        (void)window->set_focus();
    }
    (void)app.emit(kTrayCommandEvent, "\"focus\"");
}

void show_main_window(App& app) {
    auto window = app.get_window("main");
    if (!window) return;
    (void)window->show();
    (void)window->unminimize();
    (void)window->set_focus();
}

}  // namespace kelvara
