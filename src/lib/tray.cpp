#include "lib/tray.h"

#include "lib/app_state.h"
#include "shell/extensions.h"
#include "tracker/tracker.h"

namespace kelvara {

struct TrayState {};

Result<void> refresh_tray(App& app) {
    // No tray was built (or this build has none yet): nothing to draw.
    if (!app.try_state<TrayState>()) return {};
    return {};
}

bool tray_exists(App& app) { return static_cast<bool>(app.try_state<TrayState>()); }

void quit_application(App& app) {
    if (auto state = app.try_state<AppState>(); state && state->tracker) stop_tracker(*state->tracker);
    if (auto* shortcuts = app.extension<GlobalShortcutExtension>()) (void)shortcuts->unregister_all(app);
    app.request_exit(0);
}

}  // namespace kelvara
