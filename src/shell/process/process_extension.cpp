#include "shell/process/process_extension.h"

#include <cstdint>

#include "shell/core/app.h"
#include "shell/core/extension_args.h"

namespace kelvara {

namespace {

// plugin:process|exit: the status asked for, 0 when none was.
Result<int> exit_status_of(const CommandCall& call) {
    auto code = optional_count(call, "code");
    if (!code) return forward_error(code);
    // The system keeps only the low 8 bits of a status: a larger code would
    // end the program with another status than the one asked for.
    constexpr std::uint64_t kMaxExitStatus = 255;
    const std::uint64_t status = code->value_or(0);
    if (status > kMaxExitStatus)
        return unexpected("invalid args `code` for command `" + call.command + "`: expected an exit status from 0 to 255");
    return static_cast<int>(status);
}

}  // namespace

bool ProcessExtension::handle_command(App& app, CommandCall& call) {
    if (call.command == "plugin:process|restart") {
        call.reply.resolve(nullptr);
        app.request_restart();
        app.request_exit(0);
        return true;
    }
    if (call.command != "plugin:process|exit") return false;
    const auto status = exit_status_of(call);
    reply_null_or_error(call, status);
    if (status) app.request_exit(*status);
    return true;
}

std::vector<std::string> restart_arguments(const std::vector<std::string>& launch_args) {
    if (launch_args.empty()) return {};
    return {launch_args.front()};
}

}  // namespace kelvara
