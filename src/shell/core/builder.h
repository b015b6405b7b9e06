#pragma once
// Building the application: the parts the builder gathers and the back end
// that makes an App of them.
//
// The application shell: the small frame the program runs in. It owns the
// event loop on the main thread, the window "main", the events to the page,
// the command bridge, the tray, the global shortcut, single instance, deep
// links, logging, paths and the opener. The subsystems reach the desktop only
// through the `App` handle declared here; two back ends implement it:
//   - headless (src/shell/headless): no window, no tray, a loopback HTTP command
//     bridge, everything observable; for tests and for machines without a desktop;
//   - gtk (src/shell/gtk): GTK 3 + WebKitGTK + AppIndicator + keybinder.
//
// How the program entry (`run`, in src/app) drives it:
//
//   auto builder = make_app_builder();                  // 1. picks the back end
//   if (!builder) fatal(101, builder.error());
//   builder->add_extension(single instance, with on_second_instance)   // 2. in order:
//           .add_extension(deep links, schemes from the configuration)  //    single instance,
//           ...os facts, opener, notifications, web requests, logging,  //    deep links, ... ,
//           ...self-update, process, start at login,                    //    global shortcut
//           .add_extension(global shortcut "CmdOrCtrl+Shift+F", on_focus_shortcut);
//   builder->setup(setup_app)                          // 3.
//           .on_window_event(on_window_event)
//           .invoke_handler(invoke_handler);
//   AppContext context = build_app_context(...) on an 8 MiB-stack thread;   // 4.
//   auto built = builder->build(std::move(context));   // 5. extensions start here, in order
//   if (!built) fatal(101, "building the application failed: " + built.error());
//   if (built->ended_early) end_process(*built->ended_early, {});  // the hand-over ended this copy
//   int status = built->app->run(on_run_event);        // 6. ready -> window -> setup -> loop -> exit hook
//   end_process(status, built->app->restart_requested() ? restart_arguments(args) : none);  // never returns
//
// What the set-up step and its neighbours use (all on the main thread):
//   start links            app.extension<DeepLinkExtension>()->get_current()
//   later links            app.listen(DeepLinkExtension::kNewUrlEvent, on_deep_link_urls)
//   launch arguments       app.args(); a print action then app.request_exit(0)
//   "--autostart"          app.get_window("main")->hide()
//   window state           app.register_window_state()
//   data / log directory   app.paths().data_dir / .log_dir (errors are texts)
//   AppState, TrayState    app.manage(std::make_shared<AppState>(...)); app.try_state<AppState>()
//   tray                   app.tray().build(config): an error in the headless shell
//   events to the page     app.emit("deep-link://action", json_text)
//   quit                   app.extension<GlobalShortcutExtension>()->unregister_all(app); app.request_exit(0)
//   second instance        the SingleInstanceExtension's callback: on_second_instance(app, args, cwd),
//                          whose step 1 is app.extension<DeepLinkExtension>()->handle_cli_arguments(app, args)
//
// `App::run` returns instead of ending the process so that tests can drive a
// whole application in-process; `end_process` (process_end.h) is the program's
// one way out: it flushes and calls quick_exit, so a worker (tracker, tray
// refresh) that outlived the exit hook's bounded join never races static
// destructors. Every thread the shell itself
// starts (bridge, hand-over listener, signal watcher) is joined before `run`
// returns.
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
    // The invoke handler's commands' argument sizes; null: kSmallCommandBodyBytes.
    CommandBodyLimit command_body_limit;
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
    AppBuilder& command_body_limit(CommandBodyLimit limit);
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
