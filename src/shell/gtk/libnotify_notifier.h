/*
 * Shows a title and body as a desktop notification, connecting to libnotify under the given name
 * when first needed.
 */
#pragma once
// Desktop notifications through libnotify (org.freedesktop.Notifications).
#include <string>

#include "shell/notifications/notifications.h"

namespace kelvara {

class LibnotifyNotifier final : public Notifier {
public:
    explicit LibnotifyNotifier(std::string app_name) : app_name_(std::move(app_name)) {}
    bool available() override;
    Result<void> show(const std::string& title, const std::string& body) override;

private:
    // Repeated calls are harmless; false when libnotify cannot start.
    bool init();
    std::string app_name_;
};

}  // namespace kelvara
