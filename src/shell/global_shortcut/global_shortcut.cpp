/*
 * Binds the given accelerators in their order, with one handler for them all, while the
 * application starts, and gives them up when it stops.
 */
#include "shell/global_shortcut/global_shortcut.h"

#include "shell/core/app.h"

namespace kelvara {

Result<StartDecision> GlobalShortcutExtension::initialize(App& app) {
    for (const auto& accelerator : shortcuts_) {
        auto registered = app.shortcuts().register_shortcut(accelerator, handler_);
        // The first refusal ends the loop, so the accelerators after it are not tried.
        if (!registered) return forward_error(registered);
    }
    return StartDecision::go_on();
}

Result<void> GlobalShortcutExtension::unregister_all(App& app) { return app.shortcuts().unregister_all(); }

void GlobalShortcutExtension::shut_down(App& app) { (void)unregister_all(app); }

}  // namespace kelvara
