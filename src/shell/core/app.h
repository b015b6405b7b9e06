#pragma once
// The application handle that the subsystems use, its state registry, run
// events and global shortcuts.
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "config/app_config.h"
#include "shell/core/accelerator.h"
#include "shell/core/command.h"
#include "shell/core/extension.h"
#include "shell/core/paths.h"
#include "shell/core/tray.h"
#include "shell/core/window.h"
#include "support/result.h"

namespace kelvara {

class App;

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

}  // namespace kelvara
