#pragma once
// The desktop back end of the shell: GTK 3 and WebKitGTK 4.1 on the user's
// display, Ayatana AppIndicator for the tray, keybinder for the global
// shortcut, libnotify for notifications. make_app_builder picks it when
// KELVARA_SHELL=gtk, or when KELVARA_SHELL is unset and a display is there.
//
// Building it opens the display and starts the extensions in order (a second
// copy hands over and ends there, before any window). Once the copy is known
// to be the primary one, before the other extensions start, the web view of
// the window "main" is made and its page starts loading; the copy then
// claims its link scheme with a desktop entry (url_handler.h). `run` creates
// the window "main" around that web view, runs the set-up step, shows
// the window unless the set-up step hid it, and iterates GLib's main loop on
// the calling thread until an exit is requested.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/core/app_base.h"
#include "shell/core/window_list.h"
#include "shell/gtk/glib_loop.h"
#include "shell/gtk/main_window.h"

namespace kelvara {

class GtkTray;
class KeyGrabber;

struct GtkOptions {
    // Claim the link scheme with a desktop entry when the copy is the primary one.
    bool register_url_handler = true;
};

class GtkShellApp : public AppBase, private TrayFacility, private ShortcutFacility {
public:
    // App
    std::shared_ptr<Window> get_window(std::string_view label) override { return windows_.find(label); }
    Result<void> register_window_state() override;
    Result<void> emit(std::string_view event, std::string_view payload_json) override;
    void request_exit(int status) override { loop_->quit(status); }
    bool post(std::function<void()> fn) override { return loop_->post(std::move(fn)); }
    TrayFacility& tray() override { return *this; }
    ShortcutFacility& shortcuts() override { return *this; }

    // Opens the display and the shortcut grabber; called once, on the thread
    // that will run the loop, before the extensions start.
    Result<void> open_display();

    // --- for the window, the tray and tests
    const std::shared_ptr<GlibLoop>& loop() const { return loop_; }
    // The window "main" as this back end's type (also once closed); null
    // before the loop is ready.
    std::shared_ptr<MainWindow> main_window() const { return windows_.main(); }
    // The tray's D-Bus facts are the AppIndicator's; null before it is built.
    GtkTray* built_tray() const { return tray_.get(); }
    std::filesystem::path window_state_file() const;
    const GtkOptions& options() const { return options_; }
    const EnvLookup& env() const { return parts_.env; }
    // The window closed itself (its close request was not prevented).
    void window_closed(const std::string& label);

protected:
    // Made by make_back_end (build_gtk_app).
    GtkShellApp(AppParts parts, GtkOptions options);

private:
    // TrayFacility
    Result<std::shared_ptr<TrayIcon>> build(TrayConfig config) override;
    // ShortcutFacility
    Result<void> register_shortcut(const Accelerator& accelerator, ShortcutHandler handler) override;
    Result<void> unregister_all() override;

    WebViewDirs webview_dirs() const;
    void save_window_state();
    void open_windows() override;
    void instance_decided() override;
    void before_loop() override;
    int run_loop() override { return loop_->run(); }
    void stop_before_extensions() override;
    void stop_after_extensions() override;
    void after_close_down() override;

    GtkOptions options_;
    std::shared_ptr<GlibLoop> loop_ = std::make_shared<GlibLoop>();
    std::unique_ptr<KeyGrabber> keys_;
    std::shared_ptr<GtkTray> tray_;

    WindowList<MainWindow> windows_;
    // The window "main" with its page under way, until open_windows opens it.
    std::shared_ptr<MainWindow> prepared_;
    mutable std::mutex mutex_;
    bool window_state_registered_ = false;
};

// The desktop back end's factory for AppBuilder.
Result<BuiltApp> build_gtk_app(AppParts parts, GtkOptions options = {});

}  // namespace kelvara
