#include "shell/core/app_base.h"

#include <cassert>
#include <cstdio>

#include "support/log.h"

namespace kelvara {

namespace {

AppParts with_env(AppParts parts) {
    if (!parts.env) parts.env = process_env();
    return parts;
}

}  // namespace

AppBase::AppBase(AppParts parts)
    : parts_(with_env(std::move(parts))), paths_(resolve_app_paths(parts_.context.config.identifier, parts_.env)) {}

// Every back end comes from make_back_end, which has closed down by now.
AppBase::~AppBase() { assert(closed_down_.load()); }

ListenerId AppBase::listen(std::string event, EventListener listener) {
    std::lock_guard lock(listeners_mutex_);
    const ListenerId id = next_listener_++;
    listeners_.push_back({id, {std::move(event), std::make_shared<EventListener>(std::move(listener))}});
    return id;
}

void AppBase::unlisten(ListenerId id) {
    std::lock_guard lock(listeners_mutex_);
    std::erase_if(listeners_, [id](const auto& entry) { return entry.first == id; });
}

void AppBase::notify_listeners(std::string_view event, std::string_view payload_json) {
    std::vector<std::shared_ptr<EventListener>> matching;
    {
        std::lock_guard lock(listeners_mutex_);
        for (const auto& [id, entry] : listeners_)
            if (entry.first == event) matching.push_back(entry.second);
    }
    // Called without the lock: a listener may emit or listen in turn.
    for (const auto& listener : matching) (*listener)(payload_json);
}

bool AppBase::on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

Result<StartDecision> AppBase::start_extensions() {
    // Before anything is published (the single-instance socket, the bridge's
    // file): a SIGTERM from then on takes the orderly stop, which also takes
    // them back, and never leaves them pointing at a dead program.
    start_signal_watch();
    for (; started_ < parts_.extensions.size(); ++started_) {
        auto& extension = *parts_.extensions[started_];
        auto decision = extension.initialize(*this);
        if (!decision) {
            const std::string error = std::string(extension.name()) + ": " + decision.error();
            shut_down_extensions();
            return unexpected(error);
        }
        if (decision->end_process) {
            shut_down_extensions();
            return *decision;
        }
        if (extension.decides_instance()) instance_decided();
    }
    return StartDecision::go_on();
}

void AppBase::shut_down_extensions() {
    while (started_ > 0) {
        --started_;
        parts_.extensions[started_]->shut_down(*this);
    }
}

void AppBase::dispatch(CommandCall& call) {
    bool handled = false;
    try {
        constexpr std::string_view kPrefix = "plugin:";
        if (call.command.starts_with(kPrefix)) {
            // The page's own page in its window: shell and extension commands
            // run only when the window's permissions grant them.
            if (!find_grant(parts_.context.window_permissions, call.command, call.window_label, PageOrigin::Local)) {
                call.reply.reject(call.command + " is not allowed for the window " + call.window_label);
                return;
            }
            const std::size_t bar = call.command.find('|');
            const std::string_view name =
                std::string_view(call.command).substr(kPrefix.size(), bar == std::string::npos ? 0 : bar - kPrefix.size());
            for (const auto& extension : parts_.extensions)
                if (!handled && extension->name() == name) handled = extension->handle_command(*this, call);
        } else if (parts_.invoke_handler) {
            handled = parts_.invoke_handler(*this, call);
        }
    } catch (const std::exception& e) {
        // A command body must never take the loop down; the page gets the text.
        log_record(LogLevel::Error, "desktop_lib", "command failed with an exception");
        call.reply.reject(e.what());
        return;
    }
    if (!handled && !call.reply.answered()) call.reply.reject("Command " + call.command + " not found");
}

std::size_t AppBase::command_body_limit(std::string_view command) const {
    constexpr std::string_view kPrefix = "plugin:";
    if (!command.starts_with(kPrefix))
        return parts_.command_body_limit ? parts_.command_body_limit(command) : kSmallCommandBodyBytes;
    const std::size_t bar = command.find('|');
    if (bar == std::string_view::npos) return kSmallCommandBodyBytes;
    const std::string_view name = command.substr(kPrefix.size(), bar - kPrefix.size());
    for (const auto& extension : parts_.extensions)
        if (extension->name() == name) return extension->command_body_limit(command.substr(bar + 1));
    return kSmallCommandBodyBytes;
}

void AppBase::deliver_window_event(Window& window, WindowEvent& event) {
    for (const auto& handler : parts_.window_event_handlers)
        if (handler) handler(*this, window, event);
}

Result<void> AppBase::run_setup() {
    if (!parts_.setup) return {};
    auto result = parts_.setup(*this);
    if (!result) return unexpected("Failed to setup app: error encountered during setup hook: " + result.error());
    return {};
}

int AppBase::run(RunEventHook hook) {
    mark_main_thread();
    start_signal_watch();
    open_windows();
    if (hook) hook(*this, RunEvent{RunEvent::Kind::Ready, 0});

    int status = 0;
    if (auto setup = run_setup(); !setup) {
        std::fprintf(stderr, "%s\n", setup.error().c_str());
        std::fflush(stderr);
        request_exit(101);
        (void)run_loop();  // ends the loop: later posts are dropped
        status = 101;
    } else {
        before_loop();
        status = run_loop();
        if (hook) hook(*this, RunEvent{RunEvent::Kind::Exit, status});
    }
    close_down();
    return status;
}

void AppBase::close_down() {
    if (closed_down_.exchange(true)) return;
    stop_before_extensions();
    shut_down_extensions();
    stop_after_extensions();
    stop_signal_watch();
    after_close_down();
}

void AppBase::start_signal_watch() {
    if (!parts_.handle_exit_signals || signals_) return;
    auto watcher = ExitSignalWatcher::start([this](int) { request_exit(0); });
    if (watcher) {
        signals_ = std::move(*watcher);
    } else {
        std::fprintf(stderr, "kelvara-time: %s\n", watcher.error().c_str());
    }
}

}  // namespace kelvara
