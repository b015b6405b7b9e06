#include "lib/shell_commands.h"

#include "lib/tray.h"
#include "lib/window_events.h"
#include "shell/opener/opener.h"
#include "support/unicode.h"

namespace kelvara {

Result<std::string> log_directory(App& app) {
    const auto& dir = app.paths().log_dir;
    if (!dir) return forward_error(dir);
    return to_valid_utf8(dir->native());
}

Result<void> reveal_log_directory(App& app) {
    const auto& dir = app.paths().log_dir;
    if (!dir) return forward_error(dir);
    auto* opener = app.extension<OpenerExtension>();
    if (!opener) return unexpected("the opener extension is not registered");
    return opener->opener().reveal_folder(*dir);
}

Result<bool> hide_to_tray(App& app) {
    if (!app.try_state<TrayState>()) return false;
    auto window = app.get_window("main");
    if (!window) return false;
    if (auto hidden = window->hide(); !hidden) return forward_error(std::move(hidden));
    (void)app.emit(kHiddenToTrayEvent, "null");
    return true;
}

bool get_tray_status(App& app) { return static_cast<bool>(app.try_state<TrayState>()); }

std::uint64_t get_idle_seconds(WindowSource* idle_source) {
    if (!idle_source) return 0;
    const auto idle_ms = idle_source->idle_milliseconds();
    return idle_ms ? *idle_ms / 1000 : 0;
}

void quit_app(App& app) { quit_application(app); }

}  // namespace kelvara
