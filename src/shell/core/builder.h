#pragma once
// Building the application: the parts the builder gathers and the back end
// that makes an App of them.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/core/app.h"
#include "support/result.h"

namespace kelvara {

// Everything the builder gathers; the back end makes its App from it.
struct AppParts {
    AppContext context;
    std::vector<std::string> args;  // program path first
    EnvLookup env;
    std::vector<std::shared_ptr<Extension>> extensions;
    SetupHook setup;
    std::vector<WindowEventHandler> window_event_handlers;
    InvokeHandler invoke_handler;
    // SIGTERM and SIGINT end the loop through the normal exit path.
    bool handle_exit_signals = true;
};

struct BuiltApp {
    std::unique_ptr<App> app;         // null when the copy ended early
    std::optional<int> ended_early;  // the exit status of a copy that must end now
};

class AppBuilder {
public:
    using Factory = std::function<Result<BuiltApp>(AppParts)>;
    explicit AppBuilder(Factory factory);

    AppBuilder& add_extension(std::shared_ptr<Extension> extension);
    AppBuilder& setup(SetupHook hook);
    AppBuilder& on_window_event(WindowEventHandler handler);
    AppBuilder& invoke_handler(InvokeHandler handler);
    // Defaults: the process's own arguments and environment, signals handled.
    AppBuilder& args(std::vector<std::string> args);
    AppBuilder& env(EnvLookup env);
    AppBuilder& handle_exit_signals(bool on);

    // Creates the application: the extensions start here, in registration order.
    Result<BuiltApp> build(AppContext context);

private:
    Factory factory_;
    AppParts parts_;
};

// The back end chosen by KELVARA_SHELL ("headless" or "gtk"); without it, the
// desktop back end when a display is available (DISPLAY or WAYLAND_DISPLAY set
// and not empty), else the headless one. "gtk" is an error in a program that
// was not linked with the desktop back end.
Result<std::unique_ptr<AppBuilder>> make_app_builder(const EnvLookup& env = process_env());

// The desktop back end (src/shell/gtk) registers its factory here while the
// program starts, before main, when it is linked into the program; programs
// without it (most test programs) only have the headless one. False when a
// factory was already registered.
bool register_desktop_back_end(AppBuilder::Factory factory);

// The process's own argument list from /proc/self/cmdline (program path first).
std::vector<std::string> process_args();

}  // namespace kelvara
