#pragma once
// The window "main": a GTK 3 window holding a WebKitGTK web view that shows the
// page from the page scheme (page_server.h), with the command bridge, the
// events to the page and the navigation rules (navigation.h).
//
// The command bridge is the script message handler with reply "kelvara"
// (web/src/lib/native/bridge.ts fixes the wire form): the page posts the JSON text
// {"command", "args"}; the reply is the JSON text of the command's answer, or
// an error whose message is the command's error text. Messages are taken only
// while the web view shows a document of the page's own origin; WebKitGTK does
// not name the sending frame, and no frame of another origin can exist in the
// view (the navigation rules refuse every other origin in every frame, and the
// page's policy allows frames of its own origin only). Replies that a command
// gives later, from any thread, are carried to the main thread first.
//
// Events reach the page by calling window.__KELVARA_BRIDGE__?.emit(event,
// payload) with both as function arguments, never as script text.
//
// Web view settings are chosen for a small footprint: no hardware
// acceleration, no page cache, the document-viewer cache model, no media,
// WebGL or WebAudio, no developer tools. Web storage persists in the
// application's data folder; every permission request of the page (camera,
// location, web notifications …) is denied.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/core/window.h"
#include "shell/gtk/gobject_ptr.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitWebsiteDataManager WebKitWebsiteDataManager;

namespace kelvara {

class GtkShellApp;
struct BridgeReplies;
struct MainWindowSignals;

struct WindowGeometry {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const WindowGeometry&) const = default;
};

struct WebViewDirs {
    std::optional<std::filesystem::path> data;   // none: storage lasts for this run only
    std::optional<std::filesystem::path> cache;
};

class MainWindow final : public Window, public std::enable_shared_from_this<MainWindow> {
public:
    // Creates the window and its web view and starts loading the page; the
    // window is shown later by `present` (after the set-up step), so that a
    // start at login never flashes it. Main thread.
    static std::shared_ptr<MainWindow> create(GtkShellApp& app, const WebViewDirs& dirs);
    // `create` in two steps. The web view first, with the page's load started:
    // its web process (most of the time to a shown page) starts here and loads
    // while the rest of the program starts. Nothing of the load is handled
    // before the main loop runs. Main thread.
    static std::shared_ptr<MainWindow> prepare(GtkShellApp& app, const WebViewDirs& dirs);
    // Then the window around the web view; once only.
    void open_window();
    ~MainWindow() override;

    const std::string& label() const override { return label_; }
    // From the main thread these act at once; from another thread they are
    // posted to it and report success.
    Result<void> show() override;
    Result<void> hide() override;
    Result<void> unminimize() override;
    Result<void> set_focus() override;
    Result<bool> is_visible() const override;

    // --- main thread
    // Shows the window unless it was hidden since it was created.
    void present();
    // Closes for good at the application's end: pending replies answer with
    // an error, no window event is sent.
    void destroy();
    bool closed() const { return closed_.load(); }
    // Calls the page's event receiver, when the page's own document is shown.
    void deliver_to_page(const std::string& event, const std::string& payload_json);
    // The last size and position the window had on the screen.
    std::optional<WindowGeometry> geometry() const { return geometry_; }
    // Size within the window's limits; the position only when it is on a monitor.
    void restore_geometry(const WindowGeometry& geometry);

    // --- what tests and measurements read (main thread)
    WebKitWebView* web_view() const { return view_.get(); }
    GtkWindow* gtk_window() const;
    const std::string& page_origin() const { return page_origin_; }
    bool page_loaded() const { return page_loaded_; }
    // Lets the next navigation to exactly this URI through the rules (a test
    // shows a page of another origin with it).
    void allow_navigation_for_test(std::string uri) { allowed_for_test_ = std::move(uri); }

    MainWindow(GtkShellApp& app, std::string label);

private:
    friend struct MainWindowSignals;
    bool post_to_main(std::function<void(MainWindow&)> fn);
    // A window request: from another thread it is posted to the main thread as
    // `again` (success unless the loop has ended); a closed window refuses it;
    // otherwise `act` does it.
    Result<void> request(Result<void> (MainWindow::*again)(), const std::function<void()>& act);
    bool bridge_open() const;
    void apply_window_functions();
    void on_load_changed(int load_event);
    bool on_decide_policy(void* decision, int type);
    bool on_script_message(void* value, void* reply);
    bool on_delete();
    void on_destroyed();
    void on_configure();
    void on_web_process_terminated();

    GtkShellApp& app_;
    const std::string label_;
    std::string page_origin_;
    std::string page_uri_;
    GtkWidget* window_ = nullptr;  // owned by GTK; also referenced by window_ref_
    GObjectPtr<GtkWidget> window_ref_;
    GObjectPtr<WebKitWebsiteDataManager> data_manager_;
    GObjectPtr<WebKitWebContext> web_context_;
    GObjectPtr<WebKitUserContentManager> content_manager_;
    GObjectPtr<WebKitWebView> view_;
    std::shared_ptr<BridgeReplies> replies_;

    std::atomic<bool> visible_{false};
    bool shown_once_ = false;
    std::atomic<bool> closed_{false};
    bool shutting_down_ = false;
    bool page_loaded_ = false;
    bool load_logged_ = false;
    std::string committed_origin_;
    // When the page's document was committed (monotonic µs): from then to its
    // load is the page's own share of the start, apart from the web process's.
    gint64 committed_at_us_ = 0;
    std::optional<WindowGeometry> geometry_;
    std::optional<std::string> allowed_for_test_;
    gint64 last_crash_reload_ = 0;
};

}  // namespace kelvara
