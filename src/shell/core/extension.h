#pragma once
// Extension modules, registered in a fixed order and started in that order
// while the application is built.
#include <string_view>

#include "shell/core/command.h"
#include "support/result.h"

namespace kelvara {

class App;

struct StartDecision {
    bool end_process = false;
    int exit_status = 0;
    static StartDecision go_on() { return {}; }
    static StartDecision end_with(int status) { return {true, status}; }
};

class Extension {
public:
    virtual ~Extension() = default;
    virtual std::string_view name() const = 0;
    // While the application is built, in registration order. An error fails the
    // build (the program ends with status 101); `end_with` ends this copy at
    // once with that status (the single-instance hand-over), before any window.
    virtual Result<StartDecision> initialize(App& app) = 0;
    // True for the extension whose go-on means that this copy is the one that
    // runs (the single instance): the back end may start on its window then.
    virtual bool decides_instance() const { return false; }
    // After the exit hook, in reverse registration order; joins what it started.
    virtual void shut_down(App& app) { (void)app; }
    // The extension's own commands, addressed as "plugin:{name}|{command}"
    // (checked against the window permissions once those exist). False: unknown.
    virtual bool handle_command(App& app, CommandCall& call) {
        (void)app;
        (void)call;
        return false;
    }
    // The most bytes the arguments of one of its commands ("{command}" without
    // the "plugin:{name}|" part) can take.
    virtual std::size_t command_body_limit(std::string_view command) const {
        (void)command;
        return kSmallCommandBodyBytes;
    }
};

}  // namespace kelvara
