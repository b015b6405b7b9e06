#pragma once
// The application shell: the small frame the program runs in. It owns the
// event loop on the main thread, the window "main", the events to the page,
// the command bridge, the tray, the global shortcut, single instance, deep
// links, logging, paths and the opener. The subsystems reach the desktop only
// through the `App` handle declared here; two back ends implement it:
//   - headless (src/shell/headless): no window, no tray, a loopback HTTP command
//     bridge, everything observable; for tests and for machines without a desktop;
//   - gtk (src/shell/gtk): GTK 3 + WebKitGTK + AppIndicator + keybinder.
//
// How the program entry (`run`, in src/lib) drives it:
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
#include "shell/core/app.h"
#include "shell/core/builder.h"
#include "shell/core/command.h"
#include "shell/core/extension.h"
#include "shell/core/tray.h"
#include "shell/core/window.h"
