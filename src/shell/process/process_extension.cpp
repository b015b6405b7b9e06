#include "shell/process/process_extension.h"

#include <cstdint>

#include "shell/core/app.h"
#include "shell/core/extension_args.h"

namespace kelvara {

bool ProcessExtension::handle_command(App& app, CommandCall& call) {
    if (call.command == "plugin:process|restart") {
        call.reply.resolve(nullptr);
        app.request_restart();
        app.request_exit(0);
        return true;
    }
    if (call.command != "plugin:process|exit") return false;
    auto fail = [&call](const std::string& error) {
        call.reply.reject(error);
        return true;
    };
    auto args = extension_args(call);
    if (!args) return fail(args.error());
    auto code = optional_count(call, **args, "code");
    if (!code) return fail(code.error());
    // The system keeps only the low 8 bits of a status: a larger code would
    // end the program with another status than the one asked for.
    constexpr std::uint64_t kMaxExitStatus = 255;
    const std::uint64_t status = code->value_or(0);
    if (status > kMaxExitStatus)
        return fail("invalid args `code` for command `" + call.command + "`: expected an exit status from 0 to 255");
    call.reply.resolve(nullptr);
    app.request_exit(static_cast<int>(status));
    return true;
}

std::vector<std::string> restart_arguments(const std::vector<std::string>& launch_args) {
    if (launch_args.empty()) return {};
    return {launch_args.front()};
}

}  // namespace kelvara
