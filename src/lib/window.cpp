#include "lib/window.h"

namespace kelvara {

void show_main_window(App& app) {
    auto window = app.get_window("main");
    if (!window) return;
    (void)window->show();
    (void)window->unminimize();
    (void)window->set_focus();
}

}  // namespace kelvara
