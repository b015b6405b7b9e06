#include "shell/gtk/libnotify_notifier.h"

#include <libnotify/notify.h>

namespace kelvara {

bool LibnotifyNotifier::init() { return notify_is_initted() || notify_init(app_name_.c_str()); }

bool LibnotifyNotifier::available() {
    if (!init()) return false;
    char* name = nullptr;
    char* vendor = nullptr;
    char* version = nullptr;
    char* spec_version = nullptr;
    const bool answered = notify_get_server_info(&name, &vendor, &version, &spec_version);
    g_free(name);
    g_free(vendor);
    g_free(version);
    g_free(spec_version);
    return answered;
}

Result<void> LibnotifyNotifier::show(const std::string& title, const std::string& body) {
    if (!init()) return unexpected("Desktop notifications are not available");
    NotifyNotification* notification = notify_notification_new(title.c_str(), body.empty() ? nullptr : body.c_str(), nullptr);
    notify_notification_set_app_name(notification, app_name_.c_str());
    GError* error = nullptr;
    const bool shown = notify_notification_show(notification, &error);
    g_object_unref(notification);
    if (!shown) {
        std::string text = error ? error->message : "unknown error";
        if (error) g_error_free(error);
        return unexpected("The notification could not be shown: " + text);
    }
    return {};
}

}  // namespace kelvara
