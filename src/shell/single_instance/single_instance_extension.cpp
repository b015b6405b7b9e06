/*
 * Settles at start-up whether this process carries on or passes its start to a copy that already
 * runs. `initialize` tries to acquire the instance in the runtime directory, and an empty result
 * leads to the hand-over.
 */
#include "shell/single_instance/single_instance_extension.h"

#include "shell/core/app.h"

#include <unistd.h>

#include <climits>

namespace kelvara {

namespace {

std::string current_directory() {
    std::string buffer(PATH_MAX, '\0');
    if (!getcwd(buffer.data(), buffer.size())) return {};
    // Cut at the terminator; otherwise the string would keep its full PATH_MAX length with
    // trailing NULs.
    buffer.resize(std::char_traits<char>::length(buffer.c_str()));
    return buffer;
}

}  // namespace

Result<StartDecision> SingleInstanceExtension::initialize(App& app) {
    const auto& dir = app.paths().runtime_dir;
    if (!dir) return forward_error(dir);
    // The posted task holds `this` and `app` by address, so both must still exist when it runs.
    auto receiver = [this, &app](HandOver message) {
        app.post([this, &app, message = std::move(message)]() mutable {
            if (callback_) callback_(app, std::move(message.args), std::move(message.cwd));
        });
    };
    auto instance = SingleInstance::acquire(*dir, std::move(receiver), options_);
    if (!instance) return forward_error(instance);
    if (*instance) {
        instance_ = std::move(*instance);
        return StartDecision::go_on();
    }
    auto sent = hand_over(*dir, HandOver{app.args(), current_directory()}, options_);
    if (!sent) return forward_error(sent);
    return StartDecision::end_with(0);
}

void SingleInstanceExtension::shut_down(App&) { instance_.reset(); }

}  // namespace kelvara
