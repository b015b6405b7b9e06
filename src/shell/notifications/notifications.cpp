#include "shell/notifications/notifications.h"

#include "shell/core/app.h"
#include "shell/core/extension_args.h"

namespace kelvara {

std::shared_ptr<Notifier> NotificationExtension::notifier_for(App& app) const {
    return notifier_ ? notifier_ : app.try_state<Notifier>();
}

bool NotificationExtension::handle_command(App& app, CommandCall& call) {
    constexpr std::string_view kPrefix = "plugin:notification|";
    if (!call.command.starts_with(kPrefix)) return false;
    const std::string_view operation = std::string_view(call.command).substr(kPrefix.size());
    auto fail = [&call](const std::string& error) {
        call.reply.reject(error);
        return true;
    };
    const auto notifier = notifier_for(app);
    if (operation == "is_permission_granted") {
        call.reply.resolve(notifier && notifier->available());
        return true;
    }
    if (operation == "request_permission") {
        call.reply.resolve(notifier && notifier->available() ? "granted" : "denied");
        return true;
    }
    if (operation != "notify") return false;

    auto args = extension_args(call);
    if (!args) return fail(args.error());
    const auto* options = find_member(**args, "options");
    if (!options || !options->is_object())
        return fail("command " + call.command + " needs the object `options` with a `title`");
    auto title = required_text(call, *options, "title");
    if (!title) return fail(title.error());
    auto body = optional_text(call, *options, "body");
    if (!body) return fail(body.error());
    if (!notifier) return fail("Desktop notifications are not available");
    auto shown = notifier->show(*title, body->value_or(""));
    if (!shown) return fail(shown.error());
    call.reply.resolve(nullptr);
    return true;
}

}  // namespace kelvara
