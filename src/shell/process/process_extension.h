#pragma once
// The process extension: the page asks the program to end, or to end and
// start again (after an installed update).
//
//   "plugin:process|restart" {}               -> null, then the program restarts
//   "plugin:process|exit"    {"code": 0..255} -> null, then the program ends (code 0 when missing)
//
// Both end the program the normal way: the loop ends, the exit hook writes the
// open block, the extensions shut down (the single-instance lock and socket
// are released), and only then does the program's end (`end_process`) start
// the new copy, in place of this process. The reply is sent before the loop
// ends, so the page's call does not hang.
#include <string>
#include <string_view>
#include <vector>

#include "shell/core/extension.h"

namespace kelvara {

class ProcessExtension : public Extension {
public:
    std::string_view name() const override { return "process"; }
    Result<StartDecision> initialize(App&) override { return StartDecision::go_on(); }
    bool handle_command(App& app, CommandCall& call) override;
};

// The arguments a restart starts the program with: the program path alone.
// The launch's own arguments are not repeated: "--autostart" would hide the
// window of a restart the user asked for in it, and a link would be acted on
// a second time. Empty (no restart possible) when `launch_args` is empty.
std::vector<std::string> restart_arguments(const std::vector<std::string>& launch_args);

}  // namespace kelvara
