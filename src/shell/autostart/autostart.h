#pragma once
// The start-at-login extension: an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/kelvara-time.desktop (default ~/.config), that
// starts the running program with the configured launch arguments
// ("--autostart", so that the set-up step hides the window).
//
//   "plugin:autostart|enable"     {} -> null   writes the entry
//   "plugin:autostart|disable"    {} -> null   removes it (none is no error)
//   "plugin:autostart|is_enabled" {} -> bool   whether it exists and is not
//                                              switched off ("Hidden=true" or
//                                              "X-GNOME-Autostart-enabled=false")
#include <filesystem>
#include <string>
#include <vector>

#include "shell/core/extension.h"
#include "shell/core/paths.h"

namespace kelvara {

struct AutostartOptions {
    EnvLookup env = process_env();
    // The program the entry starts; empty: the running program.
    std::filesystem::path program;
    std::string file_name = "kelvara-time.desktop";
};

class AutostartExtension : public Extension {
public:
    explicit AutostartExtension(std::vector<std::string> launch_args = {"--autostart"}, AutostartOptions options = {})
        : launch_args_(std::move(launch_args)), options_(std::move(options)) {}
    std::string_view name() const override { return "autostart"; }
    Result<StartDecision> initialize(App&) override { return StartDecision::go_on(); }
    bool handle_command(App& app, CommandCall& call) override;

    Result<void> enable(const App& app);
    Result<void> disable();
    Result<bool> is_enabled() const;
    Result<std::filesystem::path> entry_path() const;

private:
    std::vector<std::string> launch_args_;
    AutostartOptions options_;
};

}  // namespace kelvara
