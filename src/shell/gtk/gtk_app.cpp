/*
 * Opens the display, runs the main window, and serves events, tray and shortcuts on the main
 * thread. `build_gtk_app` fixes the order of the start: display, extensions, then the link scheme.
 * A window prepared early waits in `prepared_` and moves to `windows_` when it opens. Calls from
 * other threads are posted to the loop or refused, and `mutex_` guards the flag that turns saving
 * of the window state on.
 */
#include "shell/gtk/gtk_app.h"

#include <gtk/gtk.h>

#include <fstream>
#include <sstream>
#include <utility>

#include <nlohmann/json.hpp>

#include "shell/core/desktop_entry.h"
#include "shell/gtk/desktop_environment.h"
#include "shell/gtk/key_grabber.h"
#include "shell/gtk/libnotify_notifier.h"
#include "shell/gtk/tray.h"
#include "shell/gtk/url_handler.h"
#include "shell/core/own_environment.h"
#include "support/log.h"

namespace kelvara {

namespace fs = std::filesystem;

GtkShellApp::GtkShellApp(AppParts parts, GtkOptions options) : AppBase(std::move(parts)), options_(options) {}

Result<void> GtkShellApp::open_display() {
    mark_main_thread();
    static std::once_flag once;
    // These settings belong to the process, so a second application in it keeps the names and
    // variables of the first.
    std::call_once(once, [this] {
        g_set_prgname("kelvara-time");
        g_set_application_name(context().config.product_name.c_str());
        // X11 first, also on a Wayland desktop (through XWayland): the global
        // shortcut's grab and the tracker's window facts are X11's.
        gdk_set_allowed_backends("x11,*");
        // Before GTK opens the display and the web view's processes start
        // (they inherit it); no other thread runs yet.
        const auto current = [](const char* name) -> std::optional<std::string> {
            const gchar* value = g_getenv(name);
            return value ? std::optional<std::string>(value) : std::nullopt;
        };
        for (const auto& setting : desktop_environment(current, render_nodes()))
            set_own_environment_variable(setting.name, setting.value);
    });
    // Unlike `gtk_init`, this returns false without a display instead of ending the process.
    if (!gtk_init_check(nullptr, nullptr)) return unexpected("cannot open the display for the desktop shell");
    auto keys = KeyGrabber::open();
    // A failure here does not stop the start: `keys_` stays null and `register_shortcut` answers
    // with an error.
    if (keys) keys_ = std::move(*keys);
    manage<Notifier>(std::make_shared<LibnotifyNotifier>(context().config.product_name));
    return {};
}

WebViewDirs GtkShellApp::webview_dirs() const {
    WebViewDirs dirs;
    // Without a data directory `dirs.data` keeps its default, and the window is still created; the
    // same holds for the cache.
    if (paths().data_dir) dirs.data = *paths().data_dir / "webview";
    if (auto cache = xdg_base_dir(parts_.env, "XDG_CACHE_HOME", ".cache", "cache directory"))
        dirs.cache = *cache / context().config.identifier / "webview";
    return dirs;
}

// The web process's start takes most of the time to a shown page, so it
// begins before anything else that the start does.
void GtkShellApp::instance_decided() {
    // `main()` stays set after the window has closed, so a closed window is not prepared again.
    if (!prepared_ && !windows_.main()) prepared_ = MainWindow::prepare(*this, webview_dirs());
}

void GtkShellApp::open_windows() {
    // The move empties `prepared_`; otherwise `stop_before_extensions` would destroy the opened
    // window through both pointers.
    std::shared_ptr<MainWindow> window = std::move(prepared_);
    if (window) {
        window->open_window();
    } else {
        window = MainWindow::create(*this, webview_dirs());
    }
    windows_.open_main(std::move(window));
}

void GtkShellApp::before_loop() {
    if (auto window = main_window()) window->present();
}

// The page first (its waiting calls answer with an error), then the tray; the
// extensions then stop in reverse order (shortcuts, log file, the
// single-instance socket); the grabber after them.
void GtkShellApp::stop_before_extensions() {
    // A window that was prepared but not opened is not in `windows_`, so it needs its own destroy.
    // The member is cleared before the call.
    if (prepared_) std::exchange(prepared_, nullptr)->destroy();
    // The geometry must be read while the window still exists.
    save_window_state();
    const std::shared_ptr<MainWindow> window = windows_.main();
    // Lookups by label find nothing from here on, while the pointer taken above keeps the window
    // alive for its destroy.
    windows_.close_all();
    if (window) window->destroy();
    if (tray_) tray_->destroy();
}

void GtkShellApp::stop_after_extensions() { keys_.reset(); }

// Let GTK and WebKit finish what the closing started; only where the loop ran
// (a copy that handed over never had one, and another thread must not run the
// main context's sources).
void GtkShellApp::after_close_down() {
    // Does not block, and the limit of 1000 rounds keeps a source that is always ready from
    // holding up the exit.
    if (loop_->ended() && on_main_thread())
        for (int i = 0; i < 1000 && g_main_context_pending(nullptr); ++i) g_main_context_iteration(nullptr, FALSE);
}

void GtkShellApp::window_closed(const std::string& label) {
    save_window_state();
    const bool none_left = windows_.close(label);
    // With its last window closed the program ends through its normal exit.
    if (none_left) request_exit(0);
}

// --- window state -------------------------------------------------------------

fs::path GtkShellApp::window_state_file() const {
    // An empty path stands for a missing data directory; `save_window_state` tests for it.
    return paths().data_dir ? *paths().data_dir / ".window-state.json" : fs::path();
}

Result<void> GtkShellApp::register_window_state() {
    if (!on_main_thread()) return unexpected("the window state is registered on the main thread");
    if (!paths().data_dir) return forward_error(paths().data_dir);
    {
        std::lock_guard lock(mutex_);
        // Set before the file is read, so that a missing or damaged file still leaves later saving
        // on.
        window_state_registered_ = true;
    }
    std::ifstream in(window_state_file());
    if (!in) return {};
    std::stringstream text;
    text << in.rdbuf();
    // A damaged file only loses the last size and position.
    const auto saved = nlohmann::json::parse(text.str(), nullptr, false);
    auto window = main_window();
    if (!window || !saved.is_object() || !saved.contains(window->label())) return {};
    // `saved` is const, so `[]` cannot insert, and a missing key would be undefined behaviour;
    // hence the `contains` tests before it, here and in `number`.
    const auto& entry = saved[window->label()];
    const auto number = [&entry](const char* key) -> std::optional<int> {
        if (!entry.is_object() || !entry.contains(key) || !entry[key].is_number_integer()) return std::nullopt;
        // Read as 64 bits so that the range test sees the real value: 4294967396 is refused, where
        // a direct read as int would give 100.
        const auto value = entry[key].get<std::int64_t>();
        if (value < -100000 || value > 100000) return std::nullopt;
        return static_cast<int>(value);
    };
    const auto x = number("x"), y = number("y"), width = number("width"), height = number("height");
    // All four numbers or none: an entry without a usable "width" leaves the window as it is.
    if (x && y && width && height) window->restore_geometry(WindowGeometry{*x, *y, *width, *height});
    return {};
}

void GtkShellApp::save_window_state() {
    {
        std::lock_guard lock(mutex_);
        // Closing and stopping both come through here, also when the state was not registered;
        // then no file is written.
        if (!window_state_registered_) return;
    }
    const std::shared_ptr<MainWindow> window = windows_.main();
    const auto geometry = window ? window->geometry() : std::nullopt;
    const fs::path file = window_state_file();
    if (!geometry || file.empty()) return;
    // Starts from the old file, so that entries under other labels survive; a damaged one is
    // replaced by a fresh object.
    nlohmann::json saved = nlohmann::json::object();
    if (std::ifstream in(file); in) {
        std::stringstream text;
        text << in.rdbuf();
        auto old = nlohmann::json::parse(text.str(), nullptr, false);
        if (old.is_object()) saved = std::move(old);
    }
    saved[window->label()] = {{"x", geometry->x}, {"y", geometry->y}, {"width", geometry->width}, {"height", geometry->height}};
    // A failed write is only logged, so that closing goes on.
    if (auto written = write_file_atomically(file, saved.dump(2) + "\n"); !written)
        log_record(LogLevel::Warn, "desktop_lib", "the window state was not saved: " + written.error());
}

// --- events -------------------------------------------------------------------

Result<void> GtkShellApp::emit(std::string_view event, std::string_view payload_json) {
    notify_listeners(event, payload_json);
    // Copies both texts, since a posted closure can run after the caller's views have expired. The
    // window is looked up at delivery, and without one the event is dropped for the page.
    auto deliver = [this, event = std::string(event), payload = std::string(payload_json)] {
        if (auto window = main_window()) window->deliver_to_page(event, payload);
    };
    if (on_main_thread()) {
        deliver();
    } else if (!post(std::move(deliver))) {
        // The listeners have been notified even when this error is returned; only the page misses
        // the event.
        return unexpected("the event loop has ended");
    }
    return {};
}

// --- tray and shortcuts ---------------------------------------------------------

Result<std::shared_ptr<TrayIcon>> GtkShellApp::build(TrayConfig config) {
    if (!on_main_thread()) return unexpected("the tray is built on the main thread");
    // Stopping destroys the tray but keeps the pointer, so a second build is refused then too.
    if (tray_) return unexpected("the tray is already built");
    const auto& runtime = paths().runtime_dir;
    if (!runtime) return forward_error(runtime);
    auto tray = GtkTray::create(*this, std::move(config), *runtime / "tray-icons");
    if (!tray) return forward_error(tray);
    tray_ = std::move(*tray);
    return tray_->handle();
}

Result<void> GtkShellApp::register_shortcut(const Accelerator& accelerator, ShortcutHandler handler) {
    if (!on_main_thread()) return unexpected("shortcuts are registered on the main thread");
    if (!keys_) return unexpected("global shortcuts need an X11 display");
    // The wrapper adds the application and the state, which is `Pressed` in every call. An empty
    // handler still binds the combination.
    return keys_->bind(accelerator, [this, handler = std::move(handler)](const Accelerator& pressed) {
        if (handler) handler(*this, pressed, ShortcutState::Pressed);
    });
}

Result<void> GtkShellApp::unregister_all() {
    if (!on_main_thread()) {
        // The posted call takes the direct path below on the main thread. Success here means only
        // that it was queued.
        if (!post([this] { (void)unregister_all(); })) return unexpected("the event loop has ended");
        return {};
    }
    if (keys_) keys_->unbind_all();
    return {};
}

// --- building -------------------------------------------------------------------

Result<BuiltApp> build_gtk_app(AppParts parts, GtkOptions options) {
    auto app = make_back_end<GtkShellApp>(std::move(parts), options);
    // Must precede the extensions: one that registers shortcuts needs `keys_`.
    if (auto opened = app->open_display(); !opened) return forward_error(opened);
    auto decision = app->start_extensions();
    if (!decision) return forward_error(decision);
    // The process is to end: the caller gets an exit status and no application, and the link
    // scheme is not claimed.
    if (decision->end_process) return BuiltApp{nullptr, decision->exit_status};
    if (options.register_url_handler && !app->context().config.deep_link_schemes.empty()) {
        UrlHandlerEntry entry;
        entry.name = app->context().config.product_name;
        entry.schemes = app->context().config.deep_link_schemes;
        // A failed claim costs only the link scheme, so the program starts anyway.
        if (auto claimed = register_url_handler(entry, app->env()); !claimed)
            log_record(LogLevel::Warn, "desktop_lib", "the link scheme was not claimed: " + claimed.error());
    }
    return BuiltApp{std::move(app), std::nullopt};
}

namespace {

// Linked into a program, the desktop back end offers itself to make_app_builder.
[[maybe_unused]] const bool kRegistered =
    register_desktop_back_end([](AppParts parts) { return build_gtk_app(std::move(parts)); });

}  // namespace

}  // namespace kelvara
