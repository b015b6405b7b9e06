/*
 * Builds the web view for the application's page, puts it in a GTK window and carries commands and
 * events between page and program. `prepare` starts the load before there is a window,
 * `open_window` later wraps one around the view, and `destroy` takes both down. Signals reach the
 * object through static functions holding a raw pointer, so they are disconnected before it goes.
 * A page's call is parked in a shared reply table, dispatched, and answered by its number on the
 * main thread. Window requests made on other threads are posted to the loop.
 */
#include "shell/gtk/main_window.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "shell/gtk/gtk_app.h"
#include "shell/gtk/navigation.h"
#include "shell/gtk/page_server.h"
#include "shell/opener/opener.h"
#include "support/log.h"

namespace kelvara {

namespace {

// The signal name in `prepare` carries the same word after its "::"; if the two differ, the page's
// messages reach no one.
constexpr const char* kBridgeHandler = "kelvara";
constexpr const char* kNotOwnPage = "The command bridge answers only the application's own page";
// `event` and `payload` are the named arguments deliver_to_page passes in, so no text is pasted
// into the script. The "?." makes an event that comes before the page has set up its bridge do
// nothing.
constexpr const char* kEmitBody = "window.__KELVARA_BRIDGE__?.emit(event, payload);";

// JavaScriptCore and GVariant take only valid UTF-8. Bad bytes become the replacement character,
// and a zero byte inside the text counts as bad because the length is given.
std::string valid_utf8(const std::string& text) {
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
    gchar* fixed = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    std::string out = fixed;
    g_free(fixed);
    return out;
}

// The error text inside a reply's JSON text (a JSON string), or the text as it is.
std::string error_text(const std::string& json) {
    // Parsed without exceptions: "\"no such file\"" loses its quotes, while text that is not JSON,
    // or is another JSON value, comes back unchanged.
    auto value = nlohmann::json::parse(json, nullptr, false);
    return value.is_string() ? value.get<std::string>() : json;
}

gint64 monotonic_ms() { return g_get_monotonic_time() / 1000; }

// Microseconds as milliseconds with one decimal ("12.3").
std::string tenths_of_ms(gint64 us) {
    // Cut, not rounded: 12399 becomes 123 tenths and so "12.3". A negative span counts as 0.
    const gint64 tenths = std::max<gint64>(us, 0) / 100;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

// From the process's start (its start time in /proc/self/stat, in clock ticks
// since boot) to now; -1 when it cannot be read.
long long milliseconds_since_process_start() {
    std::ifstream stat_file("/proc/self/stat");
    std::string stat;
    std::getline(stat_file, stat);
    // The program's name stands in parentheses and may itself hold spaces or a ")", so counting
    // fields is reliable only after the last one.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    // The fields after the name start with the state (field 3); the start time is field 22.
    for (int i = 3; i < 22 && (fields >> field); ++i) {
    }
    unsigned long long start_ticks = 0;
    if (!(fields >> start_ticks)) return -1;
    double uptime = 0;
    std::ifstream("/proc/uptime") >> uptime;
    const long ticks = sysconf(_SC_CLK_TCK);
    if (ticks <= 0 || uptime <= 0) return -1;
    // Both times count from boot. With an uptime of 500.25 s, a start at tick 49900 and 100 ticks
    // a second, this gives 500250 - 499000 = 1250 ms.
    return static_cast<long long>(uptime * 1000.0) - static_cast<long long>(start_ticks * 1000ull / static_cast<unsigned long long>(ticks));
}

}  // namespace

// The page's calls waiting for their reply. Touched only on the main thread;
// emptied when the window goes, so that it may be released on any thread.
struct BridgeReplies {
    // The reply is a counted reference released by hand, once, by whichever of `answer` and
    // `fail_all` takes the entry out. The context is kept because a result string has to be
    // created in it.
    struct Entry {
        WebKitScriptMessageReply* reply = nullptr;
        GObjectPtr<JSCContext> context;
    };
    std::map<std::uint64_t, Entry> entries;
    std::uint64_t next = 1;

    // Numbers are not reused, so a late answer cannot hit a newer call.
    std::uint64_t add(WebKitScriptMessageReply* reply, JSCContext* context) {
        const std::uint64_t id = next++;
        entries.emplace(id, Entry{webkit_script_message_reply_ref(reply), GObjectPtr<JSCContext>::ref(context)});
        return id;
    }

    void answer(std::uint64_t id, const CommandResult& result) {
        auto it = entries.find(id);
        // Already answered, or failed when the window went: a second or late reply is dropped.
        if (it == entries.end()) return;
        // Taken out of the table before WebKit is called, so the entry can no longer be found and
        // answered again.
        Entry entry = std::move(it->second);
        entries.erase(it);
        if (result.ok) {
            JSCValue* value = jsc_value_new_string(entry.context.get(), valid_utf8(result.json).c_str());
            webkit_script_message_reply_return_value(entry.reply, value);
            g_object_unref(value);
        } else {
            webkit_script_message_reply_return_error_message(entry.reply, valid_utf8(error_text(result.json)).c_str());
        }
        webkit_script_message_reply_unref(entry.reply);
    }

    void fail_all(const char* text) {
        // The table is emptied first; replies that arrive from now on find no entry.
        auto all = std::move(entries);
        entries.clear();
        for (auto& [id, entry] : all) {
            webkit_script_message_reply_return_error_message(entry.reply, text);
            webkit_script_message_reply_unref(entry.reply);
        }
    }
};

// --- signal trampolines -----------------------------------------------------

namespace {

MainWindow* self_of(gpointer data) { return static_cast<MainWindow*>(data); }

}  // namespace

// GTK and WebKit call plain functions, so these turn the data pointer back into the window and the
// event values into ints. For handlers that return a gboolean, TRUE means the event is dealt with
// and the default handling is skipped.
struct MainWindowSignals {
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) { return self_of(self)->on_delete(); }
    static void on_destroy(GtkWidget*, gpointer self) { self_of(self)->on_destroyed(); }
    static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self) {
        self_of(self)->on_configure();
        // FALSE lets GTK go on with its own handling of the new size.
        return FALSE;
    }
    static void on_realize(GtkWidget*, gpointer self) { self_of(self)->apply_window_functions(); }
    static gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer) {
        // The window is not maximizable, also when a window manager offers it anyway.
        if ((event->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) && (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED))
            gtk_window_unmaximize(GTK_WINDOW(widget));
        return FALSE;
    }
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
        self_of(self)->on_load_changed(static_cast<int>(event));
    }
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self) {
        return self_of(self)->on_decide_policy(decision, static_cast<int>(type));
    }
    static void on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
        // An end the program itself asked for is no crash and must not start a reload.
        if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API) self_of(self)->on_web_process_terminated();
    }
    static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
        // Requests such as location or notification access are refused without asking the user.
        webkit_permission_request_deny(request);
        return TRUE;
    }
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer self) {
        return self_of(self)->on_script_message(value, reply);
    }
    static void on_page_request(WebKitURISchemeRequest* request, gpointer context) {
        serve_page_request(request, *static_cast<const AppContext*>(context));
    }
    static void on_emit_done(GObject* source, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        // The finish call collects the result and any error. Both are dropped: an event the page
        // failed to handle is not reported or sent again.
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value) g_object_unref(value);
        if (error) g_error_free(error);
    }
};

// --- creation -----------------------------------------------------------------

MainWindow::MainWindow(GtkShellApp& app, std::string label)
    : app_(app), label_(std::move(label)), replies_(std::make_shared<BridgeReplies>()) {}

std::shared_ptr<MainWindow> MainWindow::create(GtkShellApp& app, const WebViewDirs& dirs) {
    auto self = prepare(app, dirs);
    self->open_window();
    return self;
}

// Needs no window, so the page can load while the rest of the start goes on. The order matters:
// storage, then the context built on it, then scheme and bridge, then the view, and the load last.
std::shared_ptr<MainWindow> MainWindow::prepare(GtkShellApp& app, const WebViewDirs& dirs) {
    const AppConfig& config = app.context().config;
    const WindowConfig& wc = config.main_window;
    auto self = std::make_shared<MainWindow>(app, wc.label);
    MainWindow& w = *self;

    // Web storage that lasts from one run to the next, unless no data folder exists.
    if (dirs.data && !wc.incognito) {
        const std::string data = dirs.data->string();
        // Without a cache folder the cache goes below the data folder: "/d" gives "/d/cache".
        const std::string cache = (dirs.cache ? *dirs.cache : *dirs.data / "cache").string();
        w.data_manager_.reset(webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                              "base-cache-directory", cache.c_str(), nullptr));
    } else {
        w.data_manager_.reset(webkit_website_data_manager_new_ephemeral());
    }
    w.web_context_.reset(webkit_web_context_new_with_website_data_manager(w.data_manager_.get()));
    WebKitWebContext* context = w.web_context_.get();
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_set_spell_checking_enabled(context, FALSE);
    const std::string scheme(kPageScheme);
    // Registered before the load, which may use this scheme. The context is handed over as a raw
    // pointer, so it must outlive the web context.
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), &MainWindowSignals::on_page_request,
                                           const_cast<AppContext*>(&app.context()), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Marked secure, the page gets the features browsers keep for secure origins; marked
    // CORS-enabled, the scheme can be used in cross-origin requests.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

    // The command bridge.
    w.content_manager_.reset(webkit_user_content_manager_new());
    // Connected before the handler is registered, so no message can arrive with nobody listening.
    g_signal_connect(w.content_manager_.get(), "script-message-with-reply-received::kelvara",
                     G_CALLBACK(MainWindowSignals::on_message), &w);
    webkit_user_content_manager_register_script_message_handler_with_reply(w.content_manager_.get(), kBridgeHandler,
                                                                            nullptr);

    GObjectPtr<WebKitSettings> settings(webkit_settings_new_with_settings(
        // Developer tools stay off in every build.
        "enable-developer-extras", FALSE,
        "enable-javascript", static_cast<gboolean>(wc.javascript_enabled),
        "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER,
        "enable-page-cache", FALSE,
        "enable-html5-local-storage", TRUE,
        "enable-html5-database", FALSE,
        "enable-media", FALSE,
        "enable-mediasource", FALSE,
        "enable-media-stream", FALSE,
        "enable-webaudio", FALSE,
        "enable-webgl", FALSE,
        "enable-webrtc", FALSE,
        "enable-encrypted-media", FALSE,
        "enable-back-forward-navigation-gestures", FALSE,
        "enable-write-console-messages-to-stdout", FALSE,
        "javascript-can-open-windows-automatically", FALSE,
        "allow-file-access-from-file-urls", FALSE,
        "allow-universal-access-from-file-urls", FALSE,
        "enable-dns-prefetching", FALSE,
        nullptr));

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings.get(),
                                              "user-content-manager", w.content_manager_.get(), nullptr));
    // Ours until the window holds it too (and also should the window never come).
    w.view_ = GObjectPtr<WebKitWebView>(WEBKIT_WEB_VIEW(g_object_ref_sink(view)));
    // Connected before the load below, since bridge_open depends on seeing the commit.
    g_signal_connect(view, "load-changed", G_CALLBACK(MainWindowSignals::on_load_changed), &w);
    g_signal_connect(view, "decide-policy", G_CALLBACK(MainWindowSignals::on_decide_policy), &w);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(MainWindowSignals::on_terminated), &w);
    g_signal_connect(view, "permission-request", G_CALLBACK(MainWindowSignals::on_permission), &w);
    gtk_widget_show(GTK_WIDGET(view));

    // The page: the development server in a development build, else the embedded files.
    if (config.development.use_dev_server) {
        w.page_uri_ = config.development.dev_url;
    } else {
        w.page_uri_ = scheme + "://" + std::string(kPageHost) + "/" + wc.url;
    }
    // Stays empty when the address has no origin; bridge_open then refuses everything.
    w.page_origin_ = uri_origin(w.page_uri_).value_or("");
    // Holds the wish from the configuration until the window is shown. A `hide` in the meantime
    // clears it, and `present` then leaves the window hidden.
    w.visible_.store(wc.visible);
    webkit_web_view_load_uri(view, w.page_uri_.c_str());
    return self;
}

// Creates the window but does not show it. Does nothing when there is a window already or the
// object has been closed.
void MainWindow::open_window() {
    if (window_ || closed_) return;
    const AppConfig& config = app_.context().config;
    const WindowConfig& wc = config.main_window;
    // The window.
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // A reference of our own keeps the widget's memory valid after GTK destroys the window, so
    // `destroy` can still disconnect its handlers.
    window_ref_ = GObjectPtr<GtkWidget>::ref(window_);
    GtkWindow* window = GTK_WINDOW(window_);
    gtk_window_set_title(window, wc.title.c_str());
    gtk_window_set_default_size(window, wc.inner_size.width, wc.inner_size.height);
    gtk_window_set_resizable(window, wc.resizable);
    GdkGeometry limits{};
    limits.min_width = wc.min_inner_size.width;
    limits.min_height = wc.min_inner_size.height;
    limits.max_width = wc.max_inner_size.width;
    limits.max_height = wc.max_inner_size.height;
    // GTK enforces these limits when the user resizes; restore_geometry clamps a saved size to the
    // same values.
    gtk_window_set_geometry_hints(window, nullptr, &limits, static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    gtk_window_set_decorated(window, wc.decorations);
    gtk_window_set_deletable(window, wc.closable);
    gtk_window_set_skip_taskbar_hint(window, wc.skip_taskbar);
    gtk_window_set_keep_above(window, wc.always_on_top);
    gtk_window_set_accept_focus(window, wc.focusable);
    gtk_window_set_focus_on_map(window, wc.focus);
    if (wc.centered) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    // Used only when the pixel data has exactly four bytes a pixel, 4096 for 32 by 32, because the
    // pixbuf reads rows of width * 4 bytes. Otherwise the window keeps the default icon.
    if (const WindowIcon& icon = config.default_window_icon;
        icon.width > 0 && icon.height > 0 && icon.rgba.size() == static_cast<std::size_t>(icon.width * icon.height * 4)) {
        GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
        GObjectPtr<GdkPixbuf> pixbuf(
            gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4));
        g_bytes_unref(bytes);
        gtk_window_set_icon(window, pixbuf.get());
    }
    g_signal_connect(window_, "delete-event", G_CALLBACK(MainWindowSignals::on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(MainWindowSignals::on_destroy), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(MainWindowSignals::on_configure), this);
    g_signal_connect(window_, "realize", G_CALLBACK(MainWindowSignals::on_realize), this);
    if (!wc.maximizable)
        g_signal_connect(window_, "window-state-event", G_CALLBACK(MainWindowSignals::on_window_state), this);

    // The window now holds the view as well, beside the reference in view_.
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_.get()));
}

MainWindow::~MainWindow() { destroy(); }

GtkWindow* MainWindow::gtk_window() const { return window_ ? GTK_WINDOW(window_) : nullptr; }

// Also run by the destructor. A second call finds both pointers empty and returns, and a window
// the user closed earlier still has its view and contexts released here.
void MainWindow::destroy() {
    if (!window_ref_ && !view_) return;
    // Set before the widget is destroyed: on_destroyed runs inside that call and must not report a
    // shutdown as the user closing the window.
    shutting_down_ = true;
    // While the view still exists, so that waiting calls in the page end with an error instead of
    // hanging.
    replies_->fail_all("The application is closing");
    if (content_manager_) {
        g_signal_handlers_disconnect_by_data(content_manager_.get(), this);
        webkit_user_content_manager_unregister_script_message_handler(content_manager_.get(), kBridgeHandler);
    }
    if (view_) g_signal_handlers_disconnect_by_data(view_.get(), this);
    if (window_ref_) {
        // Skipped when GTK has destroyed the window already; only the references are left to drop.
        if (!closed_.load()) gtk_widget_destroy(window_);
        g_signal_handlers_disconnect_by_data(window_ref_.get(), this);
    } else if (view_) {
        // Prepared, but the window never came (the start ended before it).
        gtk_widget_destroy(GTK_WIDGET(view_.get()));
    }
    closed_.store(true);
    visible_.store(false);
    // Released from the outside in: the view uses the content manager and the context, and the
    // context uses the data manager.
    view_.reset();
    content_manager_.reset();
    web_context_.reset();
    data_manager_.reset();
    window_ref_.reset();
    window_ = nullptr;
}

// --- window requests ------------------------------------------------------

bool MainWindow::post_to_main(std::function<void(MainWindow&)> fn) {
    // A weak pointer, so a queued request neither keeps the window alive nor runs on one that is
    // gone. False means the loop takes no more work.
    std::weak_ptr<MainWindow> weak = weak_from_this();
    return app_.loop()->post([weak, fn = std::move(fn)] {
        if (auto self = weak.lock()) fn(*self);
    });
}

// The shared path of the window requests. On another thread it posts `again`, the same public
// method, which then comes back here on the main thread and runs `act`. Success there means only
// that the request was queued; a later failure is not reported.
Result<void> MainWindow::request(Result<void> (MainWindow::*again)(), const std::function<void()>& act) {
    if (!app_.on_main_thread()) {
        if (!post_to_main([again](MainWindow& w) { (void)(w.*again)(); })) return unexpected("the event loop has ended");
        return {};
    }
    // Checked on the main thread just before `act`, which uses window_ without a test of its own.
    if (closed_) return closed_error();
    act();
    return {};
}

Result<void> MainWindow::show() {
    return request(&MainWindow::show, [this] {
        // A window shown again comes back where it was.
        if (shown_once_ && geometry_ && !gtk_widget_get_visible(window_)) gtk_window_move(GTK_WINDOW(window_), geometry_->x, geometry_->y);
        gtk_widget_show(window_);
        shown_once_ = true;
        visible_.store(true);
    });
}

Result<void> MainWindow::hide() {
    return request(&MainWindow::hide, [this] {
        gtk_widget_hide(window_);
        // Read by `present`, so a set-up step that hides the window keeps it from appearing at the
        // start.
        visible_.store(false);
    });
}

Result<void> MainWindow::unminimize() {
    return request(&MainWindow::unminimize, [this] { gtk_window_deiconify(GTK_WINDOW(window_)); });
}

Result<void> MainWindow::set_focus() {
    return request(&MainWindow::set_focus, [this] {
        // Presenting a hidden window would show it and leave visible_ wrong, so focus is given
        // only to one already shown.
        if (!gtk_widget_get_visible(window_)) return;
        // A real timestamp: window managers refuse focus to requests without one.
        guint32 time = gtk_get_current_event_time();
        GdkWindow* gdk_window = gtk_widget_get_window(window_);
        // Outside an event GTK has no time to offer, and the X server is asked for its own. Other
        // displays keep the zero time, as the call works only on X11 windows.
        if (time == GDK_CURRENT_TIME && gdk_window && GDK_IS_X11_WINDOW(gdk_window)) time = gdk_x11_get_server_time(gdk_window);
        gtk_window_present_with_time(GTK_WINDOW(window_), time);
    });
}

// Reads the stored flags and no widget, so it needs no trip to the main thread. A minimized window
// still counts as visible.
Result<bool> MainWindow::is_visible() const {
    if (closed_) return closed_error();
    return visible_.load();
}

void MainWindow::present() {
    if (closed_ || !visible_.load()) return;
    (void)show();
    if (app_.context().config.main_window.focus) (void)set_focus();
}

// Runs on "realize", as the GDK window that carries these hints does not exist earlier.
void MainWindow::apply_window_functions() {
    GdkWindow* gdk_window = gtk_widget_get_window(window_);
    if (!gdk_window || app_.context().config.main_window.maximizable) return;
    // Named one by one: window managers such as openbox ignore the "all but"
    // form (GDK_FUNC_ALL with the exceptions).
    gdk_window_set_functions(gdk_window,
                             static_cast<GdkWMFunction>(GDK_FUNC_RESIZE | GDK_FUNC_MOVE | GDK_FUNC_MINIMIZE | GDK_FUNC_CLOSE));
    gdk_window_set_decorations(gdk_window, static_cast<GdkWMDecoration>(GDK_DECOR_BORDER | GDK_DECOR_RESIZEH |
                                                                        GDK_DECOR_TITLE | GDK_DECOR_MENU |
                                                                        GDK_DECOR_MINIMIZE));
}

void MainWindow::on_configure() {
    // Recorded only while mapped, so a hidden window cannot overwrite the place `show` puts it
    // back to.
    if (!gtk_widget_get_mapped(window_)) return;
    WindowGeometry g;
    gtk_window_get_position(GTK_WINDOW(window_), &g.x, &g.y);
    gtk_window_get_size(GTK_WINDOW(window_), &g.width, &g.height);
    geometry_ = g;
}

void MainWindow::restore_geometry(const WindowGeometry& saved) {
    if (closed_) return;
    const WindowConfig& wc = app_.context().config.main_window;
    const int width = std::clamp(saved.width, wc.min_inner_size.width, wc.max_inner_size.width);
    const int height = std::clamp(saved.height, wc.min_inner_size.height, wc.max_inner_size.height);
    // A window not yet on screen takes the size as its default, used when it first appears; one on
    // screen is resized directly.
    if (gtk_widget_get_mapped(window_)) gtk_window_resize(GTK_WINDOW(window_), width, height);
    else gtk_window_set_default_size(GTK_WINDOW(window_), width, height);
    // Only a place on one of today's monitors: a monitor unplugged since must
    // not leave the window out of sight.
    GdkDisplay* display = gtk_widget_get_display(window_);
    bool on_screen = false;
    for (int i = 0; display && i < gdk_display_get_n_monitors(display); ++i) {
        GdkRectangle area{};
        gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &area);
        // Tests a point near the left end of the title bar instead of the whole window. At width
        // 800 it lies 50 to the right and 10 down: on a monitor starting at 0, x = -40 gives 10
        // and is kept, x = -60 gives -10 and is refused.
        const int px = saved.x + std::min(width, 100) / 2;
        const int py = saved.y + 10;
        on_screen = on_screen || (px >= area.x && px < area.x + area.width && py >= area.y && py < area.y + area.height);
    }
    if (on_screen) gtk_window_move(GTK_WINDOW(window_), saved.x, saved.y);
    geometry_ = WindowGeometry{on_screen ? saved.x : 0, on_screen ? saved.y : 0, width, height};
    // With no place remembered, `show` does not move the window. The clamped size has been applied
    // either way.
    if (!on_screen) geometry_.reset();
}

// True keeps the window open. False lets GTK destroy it, which leads to on_destroyed.
bool MainWindow::on_delete() {
    WindowEvent request;
    request.kind = WindowEvent::Kind::CloseRequested;
    app_.deliver_window_event(*this, request);
    return request.close_prevented();
}

void MainWindow::on_destroyed() {
    // The exchange makes the rest run once, and marks the window closed before listeners hear of
    // it, so requests they make get the closed error.
    const bool was_closed = closed_.exchange(true);
    visible_.store(false);
    if (was_closed || shutting_down_) return;
    replies_->fail_all("The window was closed");
    WindowEvent destroyed;
    destroyed.kind = WindowEvent::Kind::Destroyed;
    app_.deliver_window_event(*this, destroyed);
    app_.window_closed(label_);
}

// --- the page -------------------------------------------------------------------

void MainWindow::on_load_changed(int load_event) {
    switch (static_cast<WebKitLoadEvent>(load_event)) {
        case WEBKIT_LOAD_STARTED:
            page_loaded_ = false;
            break;
        case WEBKIT_LOAD_COMMITTED: {
            const char* uri = webkit_web_view_get_uri(view_.get());
            // The origin of the document now in the view, kept apart from the address, which can
            // change while a new load is only starting.
            committed_origin_ = uri ? uri_origin(uri).value_or("") : "";
            committed_at_us_ = g_get_monotonic_time();
            break;
        }
        case WEBKIT_LOAD_FINISHED:
            page_loaded_ = true;
            // Logged once per window, and only for the application's own page: neither another
            // origin nor the reload after a crash gets a line.
            if (!load_logged_ && committed_origin_ == page_origin_) {
                load_logged_ = true;
                log_record(LogLevel::Info, "desktop_lib",
                           "the page has loaded, " + std::to_string(milliseconds_since_process_start()) +
                               " ms after the program started, " + tenths_of_ms(g_get_monotonic_time() - committed_at_us_) +
                               " ms after its document was committed");
                // What the start allocated and freed (the page's files unpacked
                // for the web view, the store's creation) goes back to the
                // system once, when the loop is next idle: the heap keeps
                // what it frees afterwards (app/entry.cpp), so without this
                // the start's peak would stay for the program's life.
                g_idle_add_full(
                    G_PRIORITY_LOW,
                    [](gpointer) -> gboolean {
                        malloc_trim(0);
                        return G_SOURCE_REMOVE;
                    },
                    nullptr, nullptr);
            }
            break;
        default:
            break;
    }
}

// The gate for both directions, messages from the page and events to it. It needs the committed
// document and the view's current address to be of the page's origin. The address alone could name
// a load under way while the old document still runs.
bool MainWindow::bridge_open() const {
    if (!view_ || page_origin_.empty() || committed_origin_ != page_origin_) return false;
    const char* uri = webkit_web_view_get_uri(view_.get());
    return uri && uri_origin(uri) == page_origin_;
}

// True means the decision was made here, false leaves it to WebKit. Responses are checked only for
// a type the view can show; navigations and new windows go through decide_navigation.
bool MainWindow::on_decide_policy(void* d, int t) {
    auto* decision = static_cast<WebKitPolicyDecision*>(d);
    const auto type = static_cast<WebKitPolicyDecisionType>(t);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        // What the view cannot show would become a download: none.
        if (!webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
            webkit_policy_decision_ignore(decision);
            return true;
        }
        return false;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string target = uri ? uri : "";
    // Holds for one navigation to exactly this address and is then used up.
    if (allowed_for_test_ && *allowed_for_test_ == target) {
        allowed_for_test_.reset();
        webkit_policy_decision_use(decision);
        return true;
    }
    NavigationRequest request;
    request.uri = target;
    request.new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    // Counts only for a link that was clicked: Ctrl with a click gives true, while a script that
    // navigates with Ctrl held down gives false.
    request.modified_click = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
                             (webkit_navigation_action_get_modifiers(action) & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
    switch (decide_navigation(page_origin_, request)) {
        case NavigationVerdict::Load:
            webkit_policy_decision_use(decision);
            return true;
        case NavigationVerdict::Refuse:
            webkit_policy_decision_ignore(decision);
            log_record(LogLevel::Info, "desktop_lib", "a navigation away from the application's page was refused");
            return true;
        case NavigationVerdict::OpenInBrowser: {
            webkit_policy_decision_ignore(decision);
            auto* opener = app_.extension<OpenerExtension>();
            OpenerExtension fallback;
            // Without an opener extension a default one, living for this call only, does the work.
            // Failure is logged and the page stays where it is.
            auto opened = (opener ? opener : &fallback)->open_granted_url(app_, target);
            if (!opened) log_record(LogLevel::Warn, "desktop_lib", "a link from the page was not opened: " + opened.error());
            return true;
        }
    }
    return false;
}

void MainWindow::on_web_process_terminated() {
    log_record(LogLevel::Error, "desktop_lib", "the web view's process ended unexpectedly");
    // The calls that were waiting belong to a document that no longer exists.
    replies_->fail_all("The page's process ended");
    page_loaded_ = false;
    // Shuts the bridge until the reloaded page has been committed.
    committed_origin_.clear();
    // Once in a while only: a page that takes its process down at once must not loop.
    const gint64 now = monotonic_ms();
    // Zero means no reload so far. After a reload at 50000 ms, a crash at 55000 is left alone and
    // one at 61000 reloads again. A skipped crash does not move the mark.
    if (view_ && (last_crash_reload_ == 0 || now - last_crash_reload_ > 10000)) {
        last_crash_reload_ = now;
        webkit_web_view_load_uri(view_.get(), page_uri_.c_str());
    }
}

// Returns true on every path, because the reply is either given here or kept in the table. The
// origin is checked before the message is read at all.
bool MainWindow::on_script_message(void* v, void* r) {
    auto* value = static_cast<JSCValue*>(v);
    auto* reply = static_cast<WebKitScriptMessageReply*>(r);
    if (!bridge_open()) {
        log_record(LogLevel::Warn, "desktop_lib", "a bridge message from outside the application's page was refused");
        webkit_script_message_reply_return_error_message(reply, kNotOwnPage);
        return true;
    }
    constexpr const char* kForm = "A bridge message is the JSON text of {\"command\": text, \"args\": object}";
    if (!jsc_value_is_string(value)) {
        webkit_script_message_reply_return_error_message(reply, kForm);
        return true;
    }
    gchar* raw = jsc_value_to_string(value);
    // Parsed without exceptions; broken JSON gives a value that is no object and fails the test
    // below.
    auto message = nlohmann::json::parse(raw ? raw : "", nullptr, false);
    g_free(raw);
    // The type tests come before the reads they protect. {"command": "x", "args": null} passes and
    // gets empty arguments; an empty command, or a list as "args", is refused.
    const bool well_formed = message.is_object() && message.contains("command") && message["command"].is_string() &&
                             !message["command"].get_ref<const std::string&>().empty() &&
                             (!message.contains("args") || message["args"].is_object() || message["args"].is_null());
    if (!well_formed) {
        webkit_script_message_reply_return_error_message(reply, kForm);
        return true;
    }
    nlohmann::json args = message.contains("args") && message["args"].is_object() ? std::move(message["args"])
                                                                                  : nlohmann::json::object();
    const std::string command = message["command"].get<std::string>();
    // Entered before the dispatch, since a command may reply while `dispatch` is still running.
    const std::uint64_t id = replies_->add(reply, jsc_value_get_context(value));

    CommandCall call;
    call.command = command;
    call.payload = std::move(args);
    call.window_label = label_;
    // Captures the loop, the table and the call's number but not the window, so a command that
    // finishes after the window has gone can still reply without touching it.
    call.reply = CommandReply(command, [loop = app_.loop(), replies = replies_, main = app_.main_thread(),
                                        id](CommandResult result) {
        // The table and WebKit's reply belong to the main thread, so a result from another thread
        // is posted there.
        if (std::this_thread::get_id() == main) {
            replies->answer(id, result);
            return;
        }
        // Dropped with the closure when the loop has ended: the window's end
        // has answered every call that was still waiting.
        loop->post([replies, id, result = std::move(result)] { replies->answer(id, result); });
    });
    app_.dispatch(call);
    return true;
}

void MainWindow::deliver_to_page(const std::string& event, const std::string& payload_json) {
    // An event that comes while the page is not ready or the window is closed is dropped, not
    // queued.
    if (closed_ || !bridge_open()) return;
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&builder, "{sv}", "event", g_variant_new_string(valid_utf8(event).c_str()));
    // The payload travels as JSON text in a string, so the page's `emit` receives text rather than
    // an object.
    g_variant_builder_add(&builder, "{sv}", "payload", g_variant_new_string(valid_utf8(payload_json).c_str()));
    // The -1 says the script ends at its zero byte. The call returns at once; on_emit_done picks
    // up the outcome.
    webkit_web_view_call_async_javascript_function(view_.get(), kEmitBody, -1, g_variant_builder_end(&builder), nullptr,
                                                   nullptr, nullptr, &MainWindowSignals::on_emit_done, nullptr);
}

}  // namespace kelvara
