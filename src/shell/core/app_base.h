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
#include <utility>
#include <vector>

#include "shell/core/builder.h"
#include "shell/core/exit_signals.h"

namespace kelvara {

// A back end is made only through make_back_end, whose most-derived destructor
// closes down while the back end is still whole: extensions call back into the
// App during their shut-down, which the base destructor could no longer offer.
class AppBase : public App {
public:
    explicit AppBase(AppParts parts);
    ~AppBase() override;

    // The run every back end shares: the main thread, the signal watch, the
    // back end's windows, the hook's Ready, the set-up step (its failure ends
    // with 101 and no Exit event), the loop and the hook's Exit, close_down.
    int run(RunEventHook hook) final;

    StateRegistry& state() override { return registry_; }
    const AppContext& context() const override { return parts_.context; }
    const std::vector<std::string>& args() const override { return parts_.args; }
    const AppPaths& paths() const override { return paths_; }
    ListenerId listen(std::string event, EventListener listener) override;
    void unlisten(ListenerId id) override;
    bool on_main_thread() const override;
    // The thread that runs the loop, for a reply that may come on another.
    std::thread::id main_thread() const { return main_thread_; }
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
    // The most bytes the arguments of the command can take: the extension's
    // figure for its commands, the dispatcher's for the rest. Any thread.
    std::size_t command_body_limit(std::string_view command) const;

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
    // The back end's own steps of run: the window "main", what comes right
    // before the loop (only when the set-up step succeeded), the loop itself.
    virtual void open_windows() = 0;
    // Once the extension that decides the instance has let this copy go on,
    // while the others are still to start: a back end may begin the slow part
    // of its window "main" here (the desktop's page) so that it is under way
    // before the rest of the start.
    virtual void instance_decided() {}
    virtual void before_loop() {}
    virtual int run_loop() = 0;
    // The back end's own steps of close_down.
    virtual void stop_before_extensions() {}
    virtual void stop_after_extensions() {}
    virtual void after_close_down() {}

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

// The most-derived layer of every back end: closes down before the back end's
// own members go.
template <class Backend>
class ClosingBackEnd final : public Backend {
public:
    template <class... Args>
    explicit ClosingBackEnd(Args&&... args) : Backend(std::forward<Args>(args)...) {}
    ~ClosingBackEnd() override { this->close_down(); }
};

template <class Backend, class... Args>
std::unique_ptr<Backend> make_back_end(Args&&... args) {
    return std::make_unique<ClosingBackEnd<Backend>>(std::forward<Args>(args)...);
}

}  // namespace kelvara
