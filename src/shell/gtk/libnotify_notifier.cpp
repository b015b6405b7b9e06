#include "shell/gtk/libnotify_notifier.h"

#include <libnotify/notify.h>

namespace kelvara {

namespace {

// Whether the service reads the body as markup. When it cannot say, it is
// taken to: an escaped body on a plain-text service shows a stray "&amp;",
// a raw one on a markup service can show a link or image the caller never meant.
bool body_is_markup() {
    GList* caps = notify_get_server_caps();
    if (!caps) return true;
    bool markup = false;
    for (GList* cap = caps; cap; cap = cap->next)
        if (g_strcmp0(static_cast<const char*>(cap->data), "body-markup") == 0) markup = true;
    g_list_free_full(caps, g_free);
    return markup;
}

}  // namespace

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
    // Only the body is markup to the service; the summary it shows as text
    // (dunst, GNOME Shell and mako escape it themselves), so it goes as it is.
    const std::string shown_body = body_is_markup() ? notification_markup(body) : body;
    NotifyNotification* notification =
        notify_notification_new(title.c_str(), shown_body.empty() ? nullptr : shown_body.c_str(), nullptr);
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
