/*
 * Runs the application without a display: windows, events and shortcuts are kept in memory, where
 * a test reads them back. build_headless_app makes the app, starts the extensions and then the
 * bridge. Commands from the bridge or invoke(), key presses and close requests are posted to the
 * main loop, so the program's own handlers run on that one thread. State that other threads read
 * sits behind a mutex, which is released before a handler or listener is called.
 */
#include "shell/headless/headless_app.h"

namespace kelvara {

// --- HeadlessWindow ---------------------------------------------------------

template <class Change>
Result<void> HeadlessWindow::record(const char* call, Change change) {
    // The lock is held while `change` runs, and the mutex is not recursive, so `change` must touch
    // the fields directly and call no method of the window that locks. The call is noted before
    // the closed check: a show() on a closed window still appears in calls() though it returns an
    // error.
    std::lock_guard lock(mutex_);
    calls_.emplace_back(call);
    if (closed_) return closed_error();
    change();
    return {};
}

Result<void> HeadlessWindow::show() {
    return record("show", [this] { visible_ = true; });
}

Result<void> HeadlessWindow::hide() {
    // Hiding takes the focus away, and a later show() does not bring it back; that takes a
    // set_focus() of its own.
    return record("hide", [this] {
        visible_ = false;
        focused_ = false;
    });
}

Result<void> HeadlessWindow::unminimize() {
    return record("unminimize", [this] { minimized_ = false; });
}

Result<void> HeadlessWindow::set_focus() {
    return record("set_focus", [this] { focused_ = true; });
}

Result<bool> HeadlessWindow::is_visible() const {
    std::lock_guard lock(mutex_);
    if (closed_) return closed_error();
    return visible_;
}

// Takes the field by reference so that the copy is made under the lock; passed by value, it would
// be read before the lock is taken.
template <class T>
T HeadlessWindow::read(const T& field) const {
    std::lock_guard lock(mutex_);
    return field;
}

bool HeadlessWindow::visible() const { return read(visible_); }
bool HeadlessWindow::minimized() const { return read(minimized_); }
bool HeadlessWindow::focused() const { return read(focused_); }
bool HeadlessWindow::closed() const { return read(closed_); }
std::vector<std::string> HeadlessWindow::calls() const { return read(calls_); }
// Stands for the user's act and not the program's request, so it is not entered in calls_.
void HeadlessWindow::minimize() {
    std::lock_guard lock(mutex_);
    minimized_ = true;
    focused_ = false;
}
void HeadlessWindow::mark_closed() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    visible_ = false;
    focused_ = false;
}

// --- HeadlessOptions --------------------------------------------------------

Result<HeadlessOptions> HeadlessOptions::from_env(const EnvLookup& env) {
    HeadlessOptions options;
    // An empty lookup function counts as an environment with nothing set, and an empty value as an
    // unset one: both leave the port to be chosen freely.
    if (auto port = env ? env("KELVARA_BRIDGE_PORT") : std::nullopt; port && !port->empty()) {
        int value = 0;
        // At most five digits keep the sum at 99999 or less, so the int cannot overflow. "70000"
        // passes the loop and fails the range check; "-1" fails at its first character; "08080"
        // gives 8080.
        bool ok = port->size() <= 5;
        for (char c : *port) {
            ok = ok && c >= '0' && c <= '9';
            if (ok) value = value * 10 + (c - '0');
        }
        if (!ok || value < 1 || value > 65535)
            return unexpected("KELVARA_BRIDGE_PORT must be a port number from 1 to 65535");
        options.bridge_port = value;
    }
    // Only the exact text "1" turns the tray on; another value turns it off without an error.
    if (auto tray = env ? env("KELVARA_HEADLESS_TRAY") : std::nullopt) options.tray = *tray == "1";
    return options;
}

// --- HeadlessApp ------------------------------------------------------------

namespace {
// Keeps a long run from growing without bound: beyond this the oldest event is dropped.
constexpr std::size_t kMaxRecordedEvents = 1000;
}

HeadlessApp::HeadlessApp(AppParts parts, HeadlessOptions options)
    : AppBase(std::move(parts)), options_(std::move(options)) {
    if (options_.tray) {
        recording_tray_ = std::make_unique<RecordingTray>(*this);
        // Tests outside the process (the page's browser tests) read the tray here.
        if (const auto& runtime = paths().runtime_dir) recording_tray_->mirror_to(*runtime / "tray.json");
    }
}

// No new commands before the extensions (shortcuts, log file, the
// single-instance socket) stop.
void HeadlessApp::stop_before_extensions() {
    // Stops the server but keeps the object, because closures already queued on the loop may still
    // reach through bridge_.
    if (bridge_) bridge_->stop();
}

// With the bridge switched off this succeeds and leaves bridge_ null. Without a runtime folder it
// fails, as there is then no place for bridge.json.
Result<void> HeadlessApp::start_bridge() {
    if (!options_.bridge) return {};
    BridgeOptions bridge_options;
    bridge_options.port = options_.bridge_port;
    if (options_.bridge_request_deadline) bridge_options.request_deadline = *options_.bridge_request_deadline;
    const auto& runtime = paths().runtime_dir;
    if (!runtime) return forward_error(runtime);
    bridge_options.info_file = *runtime / "bridge.json";
    // A plain pointer: the context must live as long as the bridge.
    bridge_options.page = &context();
    bridge_options.command_body_limit = [this](std::string_view command) { return command_body_limit(command); };
    auto bridge = BridgeServer::start(
        std::move(bridge_options), [this](std::string command, CommandPayload payload, CommandReply reply, bool large) {
            // std::function needs a closure that can be copied; the shared pointer lets its copies
            // refer to one call.
            auto call = std::make_shared<CommandCall>();
            call->command = std::move(command);
            call->payload = std::move(payload);
            call->reply = std::move(reply);
            // Dropped with the closure if the loop has ended: the reply then
            // answers with an error.
            post([this, call, large] {
                dispatch(*call);
                // The command has taken what it needs; freeing the rest of a
                // large one would hold up the loop.
                if (large) bridge_->release(std::move(call->payload));
            });
        });
    if (!bridge) return unexpected("command bridge: " + bridge.error());
    bridge_ = std::move(*bridge);
    return {};
}

void HeadlessApp::open_windows() {
    const WindowConfig& config = context().config.main_window;
    windows_.open_main(std::make_shared<HeadlessWindow>(config.label, config.visible));
}

Result<void> HeadlessApp::register_window_state() {
    std::lock_guard lock(mutex_);
    window_state_registered_ = true;
    return {};
}

bool HeadlessApp::window_state_registered() const {
    std::lock_guard lock(mutex_);
    return window_state_registered_;
}

// Records first, then tells the listeners in the process, then the bridge's event streams. The
// lock covers the recording alone, so a listener may itself call emit() or emitted() without a
// deadlock. Events emitted while the extensions start find no bridge yet and are still recorded.
Result<void> HeadlessApp::emit(std::string_view event, std::string_view payload_json) {
    {
        std::lock_guard lock(mutex_);
        emitted_.push_back({std::string(event), std::string(payload_json)});
        if (emitted_.size() > kMaxRecordedEvents) emitted_.pop_front();
    }
    notify_listeners(event, payload_json);
    if (bridge_) bridge_->publish(event, payload_json);
    return {};
}

std::vector<EmittedEvent> HeadlessApp::emitted() const {
    std::lock_guard lock(mutex_);
    return {emitted_.begin(), emitted_.end()};
}

// Reached when no recording tray was asked for: tray() then hands out the app itself as the
// facility.
Result<std::shared_ptr<TrayIcon>> HeadlessApp::build(TrayConfig) {
    return unexpected("the headless shell has no system tray");
}

// Fails for a shortcut on the refused list, as if another program held it, and for one registered
// before, whose first handler then stays in place.
Result<void> HeadlessApp::register_shortcut(const Accelerator& accelerator, ShortcutHandler handler) {
    for (const auto& refused : options_.refused_shortcuts)
        if (refused == accelerator)
            return unexpected("the shortcut " + accelerator.to_string() + " is already held by another program");
    std::lock_guard lock(mutex_);
    for (const auto& [registered, h] : shortcuts_)
        if (registered == accelerator)
            return unexpected("the shortcut " + accelerator.to_string() + " is already registered");
    shortcuts_.emplace_back(accelerator, std::move(handler));
    return {};
}

Result<void> HeadlessApp::unregister_all() {
    std::lock_guard lock(mutex_);
    shortcuts_.clear();
    return {};
}

std::vector<Accelerator> HeadlessApp::registered_shortcuts() const {
    std::lock_guard lock(mutex_);
    std::vector<Accelerator> out;
    for (const auto& [accelerator, handler] : shortcuts_) out.push_back(accelerator);
    return out;
}

void HeadlessApp::press_shortcut(const Accelerator& accelerator, ShortcutState state) {
    // The handler is looked up when the closure runs, not when the key is pressed: one
    // unregistered in between is not called. It is copied out and called after the lock is
    // released, since it may register or unregister shortcuts, which takes the same mutex.
    post([this, accelerator, state] {
        ShortcutHandler handler;
        {
            std::lock_guard lock(mutex_);
            for (const auto& [registered, h] : shortcuts_)
                if (registered == accelerator) handler = h;
        }
        if (handler) handler(*this, accelerator, state);
    });
}

void HeadlessApp::request_close(std::string label) {
    post([this, label = std::move(label)] { close_window(label); });
}

void HeadlessApp::close_window(const std::string& label) {
    // This shared pointer keeps the window alive after the list has let go of it, for the
    // Destroyed event below.
    const std::shared_ptr<HeadlessWindow> window = windows_.find(label);
    if (!window) return;
    WindowEvent request;
    request.kind = WindowEvent::Kind::CloseRequested;
    // A handler can prevent the close here; the window then stays open and no Destroyed event
    // follows.
    deliver_window_event(*window, request);
    if (request.close_prevented()) return;

    // Marked closed before Destroyed is delivered, so a handler of that event already gets an
    // error from show() or hide().
    window->mark_closed();
    const bool none_left = windows_.close(label);
    WindowEvent destroyed;
    destroyed.kind = WindowEvent::Kind::Destroyed;
    deliver_window_event(*window, destroyed);
    // With its last window closed the program ends through its normal exit.
    if (none_left) request_exit(0);
}

void HeadlessApp::invoke(std::string command, CommandPayload payload, CommandReply::Send send) {
    auto call = std::make_shared<CommandCall>();
    // The name is needed twice: copied here, and moved into the reply only afterwards.
    call->command = command;
    call->payload = std::move(payload);
    call->reply = CommandReply(std::move(command), std::move(send));
    post([this, call] { dispatch(*call); });
}

// The extensions decide first whether this process goes on. A copy that has to end returns a null
// app with its exit status and never opens a bridge. If the bridge fails to start, the whole build
// fails with its error.
Result<BuiltApp> build_headless_app(AppParts parts, HeadlessOptions options) {
    auto app = make_back_end<HeadlessApp>(std::move(parts), std::move(options));
    auto decision = app->start_extensions();
    if (!decision) return forward_error(decision);
    if (decision->end_process) return BuiltApp{nullptr, decision->exit_status};
    if (auto bridge = app->start_bridge(); !bridge) return forward_error(bridge);
    return BuiltApp{std::move(app), std::nullopt};
}

}  // namespace kelvara
