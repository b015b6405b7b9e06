#include "shell/extensions.h"

#include <unistd.h>

#include <climits>

#include "shell/url.h"

namespace kelvara {

// --- single instance --------------------------------------------------------

namespace {

std::string current_directory() {
    std::string buffer(PATH_MAX, '\0');
    if (!getcwd(buffer.data(), buffer.size())) return {};
    buffer.resize(std::char_traits<char>::length(buffer.c_str()));
    return buffer;
}

}  // namespace

Result<StartDecision> SingleInstanceExtension::initialize(App& app) {
    const auto& dir = app.paths().runtime_dir;
    if (!dir) return unexpected(dir.error());
    auto receiver = [this, &app](HandOver message) {
        app.post([this, &app, message = std::move(message)]() mutable {
            if (callback_) callback_(app, std::move(message.args), std::move(message.cwd));
        });
    };
    auto instance = SingleInstance::acquire(*dir, std::move(receiver), options_);
    if (!instance) return unexpected(instance.error());
    if (*instance) {
        instance_ = std::move(*instance);
        return StartDecision::go_on();
    }
    auto sent = hand_over(*dir, HandOver{app.args(), current_directory()}, options_);
    if (!sent) return unexpected(sent.error());
    return StartDecision::end_with(0);
}

void SingleInstanceExtension::shut_down(App&) { instance_.reset(); }

// --- deep links -------------------------------------------------------------

bool DeepLinkExtension::is_accepted_link(std::string_view text) const {
    const auto scheme = url_scheme(text);
    if (!scheme) return false;
    bool listed = false;
    for (const auto& s : schemes_) listed = listed || s == *scheme;
    return listed && parse_url(text).has_value();
}

Result<StartDecision> DeepLinkExtension::initialize(App& app) {
    if (schemes_from_config_) schemes_ = app.context().config.deep_link_schemes;
    const auto& args = app.args();
    if (args.size() == 2 && is_accepted_link(args[1])) {
        std::lock_guard lock(mutex_);
        current_ = std::vector<std::string>{args[1]};
    }
    return StartDecision::go_on();
}

Result<std::optional<std::vector<std::string>>> DeepLinkExtension::get_current() const {
    std::lock_guard lock(mutex_);
    return current_;
}

void DeepLinkExtension::handle_cli_arguments(App& app, const std::vector<std::string>& args) {
    if (args.size() != 2 || !is_accepted_link(args[1])) return;
    {
        std::lock_guard lock(mutex_);
        current_ = std::vector<std::string>{args[1]};
    }
    const nlohmann::json payload = nlohmann::json::array({args[1]});
    (void)app.emit(kNewUrlEvent, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// --- global shortcut --------------------------------------------------------

Result<StartDecision> GlobalShortcutExtension::initialize(App& app) {
    for (const auto& accelerator : shortcuts_) {
        auto registered = app.shortcuts().register_shortcut(accelerator, handler_);
        if (!registered) return unexpected(registered.error());
    }
    return StartDecision::go_on();
}

Result<void> GlobalShortcutExtension::unregister_all(App& app) { return app.shortcuts().unregister_all(); }

void GlobalShortcutExtension::shut_down(App& app) { (void)unregister_all(app); }

}  // namespace kelvara
