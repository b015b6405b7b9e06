/*
 * Answers the page's three notification commands through a Notifier, looked up afresh for each
 * call. The two permission queries come down to whether that notifier exists and answers, while a
 * notify call has its arguments checked before anything is shown. Notification_markup stands
 * apart: it turns plain text into body markup.
 */
#include "shell/notifications/notifications.h"

#include "shell/core/app.h"
#include "shell/core/extension_args.h"

namespace kelvara {

namespace {

// plugin:notification|notify: one notice with a title and an optional body.
Result<void> notify(const CommandCall& call, Notifier* notifier) {
    auto args = extension_args(call);
    if (!args) return forward_error(args);
    const auto* options = find_member(**args, "options");
    if (!options || !options->is_object())
        return unexpected("command " + call.command + " needs the object `options` with a `title`");
    auto title = required_text(call, *options, "title");
    if (!title) return forward_error(title);
    auto body = optional_text(call, *options, "body");
    if (!body) return forward_error(body);
    // Tested last, so a call with bad arguments gets its argument error even where no notifier
    // exists.
    if (!notifier) return unexpected("Desktop notifications are not available");
    return notifier->show(*title, body->value_or(""));
}

}  // namespace

std::string notification_markup(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // One pass over the input, so the "&" of an entity just written is not escaped again: "a<b&c"
    // becomes "a&lt;b&amp;c".
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

std::shared_ptr<Notifier> NotificationExtension::notifier_for(App& app) const {
    return notifier_ ? notifier_ : app.try_state<Notifier>();
}

bool NotificationExtension::handle_command(App& app, CommandCall& call) {
    constexpr std::string_view kPrefix = "plugin:notification|";
    if (!call.command.starts_with(kPrefix)) return false;
    const std::string_view operation = std::string_view(call.command).substr(kPrefix.size());
    const auto notifier = notifier_for(app);
    if (operation == "is_permission_granted") {
        call.reply.resolve(notifier && notifier->available());
        return true;
    }
    if (operation == "request_permission") {
        call.reply.resolve(notifier && notifier->available() ? "granted" : "denied");
        return true;
    }
    // An unknown operation returns false with the reply still unused.
    if (operation != "notify") return false;

    return reply_null_or_error(call, notify(call, notifier.get()));
}

}  // namespace kelvara
