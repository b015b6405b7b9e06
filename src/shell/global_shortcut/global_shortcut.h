#pragma once
// The global-shortcut extension, last of the extensions the program registers.
#include <string_view>
#include <vector>

#include "shell/core/accelerator.h"
#include "shell/core/app.h"

namespace kelvara {

// Registers its shortcuts with the system while the application is built; a
// refusal (another program holds the combination) fails the build.
class GlobalShortcutExtension : public Extension {
public:
    GlobalShortcutExtension(std::vector<Accelerator> shortcuts, ShortcutHandler handler)
        : shortcuts_(std::move(shortcuts)), handler_(std::move(handler)) {}
    std::string_view name() const override { return "global-shortcut"; }
    Result<StartDecision> initialize(App& app) override;
    void shut_down(App& app) override;
    Result<void> unregister_all(App& app);

private:
    std::vector<Accelerator> shortcuts_;
    ShortcutHandler handler_;
};

}  // namespace kelvara
