#include "lib/tray.h"

namespace kelvara {

struct TrayState {};

Result<void> refresh_tray(App& app) {
    // No tray was built (or this build has none yet): nothing to draw.
    if (!app.try_state<TrayState>()) return {};
    return {};
}

}  // namespace kelvara
