#pragma once
// The headless back end: no window, no tray; the event loop is a queue of
// closures on the main thread (GLib's default context runs beside it), the command bridge a loopback HTTP endpoint
// (bridge_server.h), and everything the program asks of the shell is recorded
// so that tests can observe it: the window "main" as an object with its
// visible flag and the calls made on it, every event emitted, the shortcuts
// registered. Tests can also act as the user would: press a shortcut, ask to
// close the window, call a command.
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/core/app_base.h"
#include "shell/core/window_list.h"
#include "shell/headless/bridge_server.h"
#include "shell/headless/main_loop.h"
#include "shell/headless/recording_tray.h"

namespace kelvara {

class HeadlessWindow : public Window {
public:
    HeadlessWindow(std::string label, bool visible) : label_(std::move(label)), visible_(visible) {}

    const std::string& label() const override { return label_; }
    Result<void> show() override;
    Result<void> hide() override;
    Result<void> unminimize() override;
    Result<void> set_focus() override;
    Result<bool> is_visible() const override;

    // What a test reads.
    bool visible() const;
    bool minimized() const;
    bool focused() const;
    bool closed() const;
    // Every request in order: "show", "hide", "unminimize", "set_focus".
    std::vector<std::string> calls() const;

    // What the user does.
    void minimize();
    void mark_closed();

private:
    // Notes the request; unless the window is closed, makes the change.
    template <class Change>
    Result<void> record(const char* call, Change change);
    template <class T>
    T read(const T& field) const;  // under the lock

    const std::string label_;
    mutable std::mutex mutex_;
    bool visible_;
    bool minimized_ = false;
    bool focused_ = false;
    bool closed_ = false;
    std::vector<std::string> calls_;
};

struct EmittedEvent {
    std::string event;
    std::string payload;  // JSON text
    bool operator==(const EmittedEvent&) const = default;
};

struct HeadlessOptions {
    bool bridge = true;
    std::optional<int> bridge_port;  // none: a free one
    // For tests that wait for it; none: the bridge's own (BridgeOptions).
    std::optional<std::chrono::milliseconds> bridge_request_deadline;
    // Shortcuts the "system" refuses, as when another program holds them.
    std::vector<Accelerator> refused_shortcuts;
    // A recording tray (recording_tray.h) in place of "no system tray".
    bool tray = false;

    // KELVARA_BRIDGE_PORT: a port from 1 to 65535; anything else is an error.
    // KELVARA_HEADLESS_TRAY=1: the recording tray, mirrored to tray.json in
    // the runtime folder.
    static Result<HeadlessOptions> from_env(const EnvLookup& env);
};

class HeadlessApp : public AppBase, private TrayFacility, private ShortcutFacility {
public:
    // App
    std::shared_ptr<Window> get_window(std::string_view label) override { return windows_.find(label); }
    Result<void> register_window_state() override;
    Result<void> emit(std::string_view event, std::string_view payload_json) override;
    void request_exit(int status) override { loop_.quit(status); }
    bool post(std::function<void()> fn) override { return loop_.post(std::move(fn)); }
    TrayFacility& tray() override {
        if (recording_tray_) return *recording_tray_;
        return *this;
    }
    ShortcutFacility& shortcuts() override { return *this; }

    // The bridge starts while the application is built, after the extensions.
    Result<void> start_bridge();

    // --- observation (any thread)
    // The window "main" (also once closed); null before the loop is ready.
    std::shared_ptr<HeadlessWindow> main_window() const { return windows_.main(); }
    std::vector<EmittedEvent> emitted() const;  // the last 1000
    std::vector<Accelerator> registered_shortcuts() const;
    bool window_state_registered() const;
    const BridgeServer* bridge() const { return bridge_.get(); }
    // The recording tray; null unless the options asked for one.
    RecordingTray* recording_tray() const { return recording_tray_.get(); }

    // --- acting as the user or the page (any thread; runs on the main thread)
    void press_shortcut(const Accelerator& accelerator, ShortcutState state);
    void request_close(std::string label);
    void invoke(std::string command, CommandPayload payload, CommandReply::Send send);

protected:
    // Made by make_back_end (build_headless_app).
    HeadlessApp(AppParts parts, HeadlessOptions options);

private:
    // TrayFacility
    Result<std::shared_ptr<TrayIcon>> build(TrayConfig config) override;
    // ShortcutFacility
    Result<void> register_shortcut(const Accelerator& accelerator, ShortcutHandler handler) override;
    Result<void> unregister_all() override;

    void close_window(const std::string& label);
    void open_windows() override;
    int run_loop() override { return loop_.run(); }
    void stop_before_extensions() override;
    void after_close_down() override { glib_context_.reset(); }

    HeadlessOptions options_;
    MainLoop loop_;
    // From the start until everything else has stopped (the keyring's last
    // calls included).
    std::shared_ptr<DefaultContextThread> glib_context_ = DefaultContextThread::hold();
    std::unique_ptr<BridgeServer> bridge_;
    std::unique_ptr<RecordingTray> recording_tray_;

    WindowList<HeadlessWindow> windows_;
    mutable std::mutex mutex_;
    std::deque<EmittedEvent> emitted_;
    std::vector<std::pair<Accelerator, ShortcutHandler>> shortcuts_;
    bool window_state_registered_ = false;
};

// The headless back end's factory for AppBuilder: makes the app, starts the
// extensions (a second copy ends there), then the bridge.
Result<BuiltApp> build_headless_app(AppParts parts, HeadlessOptions options = {});

}  // namespace kelvara
