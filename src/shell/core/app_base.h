#pragma once
// What every back end's App shares: the parts given by the builder, the state
// registry, native event listeners, the extensions' start and shut-down, the
// command dispatch with its not-found reply, window-event delivery, the
// set-up step and the exit-signal watch. A back end adds the loop, the
// windows, the page transport, the tray and the shortcuts.
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "shell/core/exit_signals.h"
#include "shell/core/shell.h"

namespace kelvara {

// A back end's destructor must call close_down() itself: extensions call back
// into the App, which the base destructor can no longer offer.
class AppBase : public App {
public:
    explicit AppBase(AppParts parts);
    ~AppBase() override;

    StateRegistry& state() override { return registry_; }
    const AppContext& context() const override { return parts_.context; }
    const std::vector<std::string>& args() const override { return parts_.args; }
    const AppPaths& paths() const override { return paths_; }
    ListenerId listen(std::string event, EventListener listener) override;
    void unlisten(ListenerId id) override;
    bool on_main_thread() const override;
    void request_restart() override { restart_.store(true); }
    bool restart_requested() const override { return restart_.load(); }
    const std::vector<std::shared_ptr<Extension>>& extensions() const override { return parts_.extensions; }

    // Starts the extensions in registration order. On an error or an early end,
    // the ones already started are shut down again. Errors name the extension.
    Result<StartDecision> start_extensions();
    // In reverse order; each at most once.
    void shut_down_extensions();

    // The end every back end shares, once, in this order: what the back end
    // stops first (its page transport, windows, tray), the extensions in
    // reverse order, what the back end stops after them, the signal watch.
    void close_down();

    // Routes a command call on the main thread: extension commands
    // ("plugin:{name}|…", refused unless the window permissions grant them to
    // the call's window), then the dispatcher, else "Command {} not found".
    void dispatch(CommandCall& call);

    // Window events to the handlers, in installation order.
    void deliver_window_event(Window& window, WindowEvent& event);

protected:
    // Calls the native listeners of `event` on this thread.
    void notify_listeners(std::string_view event, std::string_view payload_json);
    // The set-up step; its error text is already wrapped as the fatal message.
    Result<void> run_setup();
    void mark_main_thread() { main_thread_ = std::this_thread::get_id(); }
    void start_signal_watch();
    void stop_signal_watch() { signals_.reset(); }
    // The back end's own steps of close_down.
    virtual void stop_before_extensions() {}
    virtual void stop_after_extensions() {}

    AppParts parts_;

private:
    AppPaths paths_;
    StateRegistry registry_;
    std::atomic<bool> restart_{false};
    std::thread::id main_thread_;
    std::unique_ptr<ExitSignalWatcher> signals_;

    std::mutex listeners_mutex_;
    ListenerId next_listener_ = 1;
    std::vector<std::pair<ListenerId, std::pair<std::string, std::shared_ptr<EventListener>>>> listeners_;

    std::size_t started_ = 0;  // extensions started so far
    std::atomic<bool> closed_down_{false};
};

}  // namespace kelvara
