#pragma once
// The notification extension: the page's desktop notifications.
//
//   "plugin:notification|is_permission_granted" {}  -> bool
//   "plugin:notification|request_permission"   {}  -> "granted" or "denied"
//   "plugin:notification|notify" {"options": {"title": text, "body": text?}} -> null
//
// A Linux desktop has no per-program permission for notifications: permission
// counts as granted exactly when the desktop's notification service answers,
// and asking for it asks nothing of the user. The service itself is behind
// `Notifier`; the desktop back end keeps its own in the state registry
// (libnotify), so the extension finds it there unless one is given.
#include <memory>
#include <string>
#include <string_view>

#include "shell/core/extension.h"
#include "support/result.h"

namespace kelvara {

// Title and body are plain text, shown as they stand: a back end whose service
// reads markup escapes them itself, so no caller can smuggle markup in.
class Notifier {
public:
    virtual ~Notifier() = default;
    // Whether a notification service answers now.
    virtual bool available() = 0;
    virtual Result<void> show(const std::string& title, const std::string& body) = 0;
};

// Plain text as markup of the notification services' body (b, i, u, a, img):
// "&", "<" and ">" as entities. Quotes are left alone; they only matter inside
// a tag's attribute, and the escaped text never opens a tag.
std::string notification_markup(std::string_view text);

class NotificationExtension : public Extension {
public:
    // Null: the Notifier of the application's state registry, if any.
    explicit NotificationExtension(std::shared_ptr<Notifier> notifier = nullptr) : notifier_(std::move(notifier)) {}
    std::string_view name() const override { return "notification"; }
    Result<StartDecision> initialize(App&) override { return StartDecision::go_on(); }
    bool handle_command(App& app, CommandCall& call) override;

private:
    std::shared_ptr<Notifier> notifier_for(App& app) const;

    std::shared_ptr<Notifier> notifier_;
};

}  // namespace kelvara
