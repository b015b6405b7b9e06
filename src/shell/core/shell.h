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
// one way out: it flushes and calls quick_exit, so detached workers (tracker,
// tray refresh) never race static destructors. Every thread the shell itself
// starts (bridge, hand-over listener, signal watcher) is joined before `run`
// returns.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/app_config.h"
#include "shell/accelerator.h"
#include "shell/paths.h"
#include "support/result.h"

namespace kelvara {

class App;

// ---------------------------------------------------------------------------
// Application context: the compiled-in configuration (config/app_config.h,
// `build_app_context`) with the page's files and the window permissions.

// ---------------------------------------------------------------------------
// State registry: one shared value per type. A value, once managed, is never
// replaced; readers get it from any thread.

class StateRegistry {
public:
    // False (and nothing changes) when a value of this type is already there
    // or the value is null.
    template <class T>
    bool manage(std::shared_ptr<T> value) {
        return put(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)));
    }
    template <class T>
    std::shared_ptr<T> try_get() const {
        return std::static_pointer_cast<T>(get(std::type_index(typeid(T))));
    }

private:
    bool put(std::type_index type, std::shared_ptr<void> value);
    std::shared_ptr<void> get(std::type_index type) const;

    mutable std::shared_mutex mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

// ---------------------------------------------------------------------------
// Commands from the page.

struct RawPayload {
    std::vector<std::uint8_t> bytes;
};
// The page's argument object, already parsed, or a raw byte payload (which
// every command taking JSON arguments refuses).
using CommandPayload = std::variant<nlohmann::json, RawPayload>;

// One reply as it travels back to the page: the JSON text of the value, or of
// the error (a JSON string holding the error text).
struct CommandResult {
    bool ok = false;
    std::string json;
};

// The reply handle of one command call. It sends exactly one reply: the first
// resolve/reject wins, later ones are refused. It may be moved to another
// thread and answered later. A handle dropped unanswered sends an error, so a
// page call never hangs.
class CommandReply {
public:
    using Send = std::function<void(CommandResult)>;

    CommandReply() = default;
    CommandReply(std::string command, Send send);
    CommandReply(CommandReply&& other) noexcept;
    CommandReply& operator=(CommandReply&& other) noexcept;
    CommandReply(const CommandReply&) = delete;
    CommandReply& operator=(const CommandReply&) = delete;
    ~CommandReply();

    bool resolve(const nlohmann::json& value);
    // Sends a reply whose JSON text was written elsewhere: the records' writers
    // keep their keys in a fixed order, which a JSON value would sort. The
    // caller vouches that the text is exactly one JSON value.
    bool resolve_json_text(std::string json_text);
    bool reject(std::string_view error_text);
    bool answered() const { return !send_; }

private:
    bool deliver(CommandResult result);

    std::string command_;
    Send send_;
};

struct CommandCall {
    std::string command;
    CommandPayload payload;
    CommandReply reply;
    std::string window_label = "main";
};

// The command dispatcher. Runs on the main thread. True: the call is taken
// (replied, or moved away to be replied later). False: not a name it knows;
// the shell then replies "Command {name} not found".
using InvokeHandler = std::function<bool(App&, CommandCall&)>;

// ---------------------------------------------------------------------------
// Windows.

class Window {
public:
    virtual ~Window() = default;
    virtual const std::string& label() const = 0;
    // Requests to the platform; each may fail with the shell's error text.
    virtual Result<void> show() = 0;
    virtual Result<void> hide() = 0;
    virtual Result<void> unminimize() = 0;
    virtual Result<void> set_focus() = 0;
    virtual Result<bool> is_visible() const = 0;
};

struct WindowEvent {
    enum class Kind { CloseRequested, Destroyed };
    Kind kind = Kind::CloseRequested;

    // Only a close request can be prevented: the window then stays.
    void prevent_close() {
        if (kind == Kind::CloseRequested) close_prevented_ = true;
    }
    bool close_prevented() const { return close_prevented_; }

private:
    bool close_prevented_ = false;
};

using WindowEventHandler = std::function<void(App&, Window&, WindowEvent&)>;

// ---------------------------------------------------------------------------
// Run events and the set-up step.

struct RunEvent {
    enum class Kind { Ready, Exit };
    Kind kind = Kind::Ready;
    int exit_status = 0;  // Exit only
};
using RunEventHook = std::function<void(App&, const RunEvent&)>;

// Called once on the main thread when the loop is ready, right after the
// window "main" was created. An error ends the program with status 101.
using SetupHook = std::function<Result<void>(App&)>;

// ---------------------------------------------------------------------------
// Tray. Icon and item changes may be requested from any thread; menu and icon
// events are delivered on the main thread.
//
// Contract for every back end:
// - A change never waits for the main loop. Callers may hold their own locks
//   (the tray refresh holds its icon lock while it sets the icon) and the main
//   thread may be waiting for one of them, so a back end whose toolkit lives on
//   the main thread posts a change made on another thread and answers at once;
//   on the main thread it makes the change directly and reports its failure.
// - set_checked, set_text and set_enabled never deliver a menu event. GTK's
//   check items emit "toggled"/"activate" when their state is set from code;
//   the GTK back end blocks its handler around the change. Only the user's
//   choice of an item delivers an event; for a check item the toolkit has
//   already flipped the mark when the handler runs.

struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
};

struct TrayItemConfig {
    enum class Kind { Item, Check, Separator };
    Kind kind = Kind::Item;
    std::string id;
    std::string text;
    bool enabled = true;
    bool checked = false;  // Check only
};

struct TrayIconEvent {
    enum class Kind { Click, DoubleClick, Enter, Move, Leave };
    enum class Button { Left, Right, Middle };
    enum class ButtonState { Up, Down };
    Kind kind = Kind::Click;
    Button button = Button::Left;
    ButtonState state = ButtonState::Up;
};

struct TrayConfig {
    std::string id;
    std::vector<TrayItemConfig> menu;
    std::string tooltip;
    bool menu_on_left_click = true;
    std::optional<RgbaImage> icon;
    std::function<void(App&, const std::string& item_id)> on_menu;
    std::function<void(App&, const TrayIconEvent&)> on_icon;
};

class TrayMenuItem {
public:
    virtual ~TrayMenuItem() = default;
    virtual Result<void> set_text(std::string text) = 0;
    virtual Result<void> set_enabled(bool enabled) = 0;
    virtual Result<void> set_checked(bool checked) = 0;
};

class TrayIcon {
public:
    virtual ~TrayIcon() = default;
    virtual Result<void> set_tooltip(std::string tooltip) = 0;
    virtual Result<void> set_icon(const RgbaImage& icon) = 0;
    // The menu item with that id, or null (separators have none).
    virtual std::shared_ptr<TrayMenuItem> item(std::string_view id) = 0;
};

class TrayFacility {
public:
    virtual ~TrayFacility() = default;
    // Fails with the shell's error text when the system has no tray.
    virtual Result<std::shared_ptr<TrayIcon>> build(TrayConfig config) = 0;
};

// ---------------------------------------------------------------------------
// Global shortcuts. Handlers run on the main thread.

enum class ShortcutState { Pressed, Released };
using ShortcutHandler = std::function<void(App&, const Accelerator&, ShortcutState)>;

class ShortcutFacility {
public:
    virtual ~ShortcutFacility() = default;
    // Fails when the system refuses the combination (another program holds it).
    virtual Result<void> register_shortcut(const Accelerator& accelerator, ShortcutHandler handler) = 0;
    virtual Result<void> unregister_all() = 0;
};

// ---------------------------------------------------------------------------
// Extension modules, registered in a fixed order and started in that order
// while the application is built.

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
    // After the exit hook, in reverse registration order; joins what it started.
    virtual void shut_down(App& app) { (void)app; }
    // The extension's own commands, addressed as "plugin:{name}|{command}"
    // (checked against the window permissions once those exist). False: unknown.
    virtual bool handle_command(App& app, CommandCall& call) {
        (void)app;
        (void)call;
        return false;
    }
};

// ---------------------------------------------------------------------------
// The application handle.

using EventListener = std::function<void(std::string_view payload_json)>;
using ListenerId = std::uint64_t;

class App {
public:
    virtual ~App() = default;

    // Runs the event loop on the calling thread (which becomes the main
    // thread): ready, window "main", set-up step, then everything posted, until
    // an exit is requested; then the hook's Exit event and the shell's own
    // clean-up (extensions shut down, threads joined). Returns the exit status:
    // the requested one, or 101 when the set-up step failed. Call once.
    virtual int run(RunEventHook hook) = 0;

    // --- state registry
    virtual StateRegistry& state() = 0;
    template <class T>
    bool manage(std::shared_ptr<T> value) {
        return state().manage<T>(std::move(value));
    }
    template <class T>
    std::shared_ptr<T> try_state() {
        return state().try_get<T>();
    }

    // --- facts
    virtual const AppContext& context() const = 0;
    // The process's argument list, program path first.
    virtual const std::vector<std::string>& args() const = 0;
    virtual const AppPaths& paths() const = 0;

    // --- windows: null when the window does not exist (not created yet, or closed).
    virtual std::shared_ptr<Window> get_window(std::string_view label) = 0;
    // The window-state extension (size, position, visibility kept across runs).
    virtual Result<void> register_window_state() = 0;

    // --- events: to the page and to native listeners. Native listeners run
    // synchronously on the emitting thread, before emit returns.
    virtual Result<void> emit(std::string_view event, std::string_view payload_json) = 0;
    virtual ListenerId listen(std::string event, EventListener listener) = 0;
    virtual void unlisten(ListenerId id) = 0;

    // --- loop. Both may be called from any thread.
    // Ends the loop with this status; the first request's status holds.
    virtual void request_exit(int status) = 0;
    // Runs fn on the main thread. False when the loop has ended (fn is dropped).
    virtual bool post(std::function<void()> fn) = 0;
    virtual bool on_main_thread() const = 0;
    // The process extension: start the program anew after the exit.
    virtual void request_restart() = 0;
    virtual bool restart_requested() const = 0;

    // --- facilities
    virtual TrayFacility& tray() = 0;
    virtual ShortcutFacility& shortcuts() = 0;

    // --- extensions: the registered extension of that type, or null.
    virtual const std::vector<std::shared_ptr<Extension>>& extensions() const = 0;
    template <class E>
    E* extension() const {
        for (const auto& e : extensions())
            if (auto* found = dynamic_cast<E*>(e.get())) return found;
        return nullptr;
    }
};

// ---------------------------------------------------------------------------
// Building.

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
