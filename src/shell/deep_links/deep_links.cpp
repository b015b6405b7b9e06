/*
 * Tests arguments against the listed schemes and keeps the newest accepted link under the mutex;
 * `initialize` settles the scheme list first, so that the start argument and a later copy's
 * arguments are judged alike.
 */
#include "shell/deep_links/deep_links.h"

#include "shell/core/app.h"
#include "shell/core/url.h"

namespace kelvara {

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
    // The lock has ended by now: a listener that calls `get_current` during the emit would
    // otherwise block on the same mutex. With `replace`, invalid UTF-8 in the link becomes U+FFFD,
    // where the strict default would throw.
    const nlohmann::json payload = nlohmann::json::array({args[1]});
    (void)app.emit(kNewUrlEvent, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace kelvara
