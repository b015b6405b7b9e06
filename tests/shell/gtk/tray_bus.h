/*
 * Finds a process's tray item on the session bus, then reads and clicks its menu from outside that
 * process. The path runs from the watcher's list to the item's bus name and object path, on to its
 * Menu property, and then to GetLayout and Event calls on that menu. TrayMenu walks it once when
 * built and keeps the bus name and menu path for later reads and clicks. A watcher has to be
 * running by then, which TrayHost tries to bring about. A request that fails inside call() marks
 * the test as failed and reaches the caller as null, an empty result or false.
 */
#pragma once
// The tray as a StatusNotifier host sees it: the watcher's list of items, an
// item's menu read over D-Bus (com.canonical.dbusmenu) and clicked.
#include <gio/gio.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "shell/gtk/gtk_harness.h"
#include "shell/gtk/tray.h"
#include "testing/no_copy.h"

namespace kelvara::testing {

// A StatusNotifier watcher on the session bus, unless one is there. It stays
// for the rest of the session (tests side by side share it) and ends with
// the session's bus.
class TrayHost {
public:
    TrayHost() {
        if (desktop_has_tray()) return;
        const std::string program = shell("command -v status-notifier-watcher");
        if (program.empty()) return;
        // The subshell puts the watcher in the background, so the command ends without waiting for
        // it. setsid gives it a session of its own, and with its output on /dev/null it holds no
        // pipe of the test's open.
        shell("(setsid " + program + " >/dev/null 2>&1 &)");
        eventually([] { return desktop_has_tray(); });
    }
    // Asks again on every call, so it also tells whether the watcher started by the constructor
    // came up in time.
    bool available() const { return desktop_has_tray(); }
};

// The defaults stand for properties the menu leaves out of its reply: an entry is enabled, and -1
// means it has no on/off state.
struct MenuEntry {
    int id = 0;
    std::string label;
    bool enabled = true;
    int toggle_state = -1;
};

// The test's own bus connection, apart from the application's.
inline GDBusConnection* private_bus() {
    // The caller owns the connection and must unref it; null when connecting fails. The message
    // bus flag makes GDBus say Hello, which gives this connection its own unique name.
    return g_dbus_connection_new_for_address_sync(
        g_getenv("DBUS_SESSION_BUS_ADDRESS"),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
}

// Waits at most 5 s. The caller must unref the reply, which is null after an error; the failure
// recorded then doesn't stop the test. A floating `args` is consumed.
inline GVariant* call(GDBusConnection* bus, const std::string& dest, const std::string& path, const char* iface,
               const char* method, GVariant* args) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, dest.c_str(), path.c_str(), iface, method, args, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (error) {
        ADD_FAILURE() << method << ": " << error->message;
        g_error_free(error);
    }
    return reply;
}

inline GVariant* property(GDBusConnection* bus, const std::string& dest, const std::string& path, const char* iface,
                   const char* name) {
    GVariant* reply = call(bus, dest, path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", iface, name));
    if (!reply) return nullptr;
    GVariant* inner = nullptr;
    // "v" unwraps the variant and gives `inner` a reference of its own, so the reply can be
    // released first. The caller unrefs the result.
    g_variant_get(reply, "(v)", &inner);
    g_variant_unref(reply);
    return inner;
}

// Our item as the watcher lists it: bus name and object path.
inline std::optional<std::pair<std::string, std::string>> find_our_item(GDBusConnection* bus, const std::string& unique_name) {
    GVariant* items = property(bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                               "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems");
    if (!items) return std::nullopt;
    std::optional<std::pair<std::string, std::string>> found;
    GVariantIter iter;
    g_variant_iter_init(&iter, items);
    const gchar* entry = nullptr;
    while (g_variant_iter_next(&iter, "&s", &entry)) {
        const std::string text = entry;
        const auto slash = text.find('/');
        // ":1.42/Item" splits into ":1.42" and "/Item". Without a slash, find gives npos, the
        // whole text is the name, and the path stays empty for the lookup below.
        const std::string name = text.substr(0, slash);
        if (name == unique_name) found = std::pair{name, slash == std::string::npos ? std::string() : text.substr(slash)};
    }
    g_variant_unref(items);
    // Watchers that list bus names only tell the path on request.
    if (found && found->second.empty()) {
        GVariant* path = call(bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                              "org.kde.StatusNotifierWatcher", "GetObjectPathForItemName",
                              g_variant_new("(s)", found->first.c_str()));
        if (!path) return std::nullopt;
        const gchar* text = nullptr;
        g_variant_get(path, "(&s)", &text);
        found->second = text;
        g_variant_unref(path);
    }
    return found;
}

inline std::vector<MenuEntry> read_menu(GDBusConnection* bus, const std::string& name, const std::string& menu_path) {
    const gchar* props[] = {"label", "enabled", "toggle-state", nullptr};
    GVariant* reply = call(bus, name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii^as)", 0, -1, props));
    std::vector<MenuEntry> entries;
    if (!reply) return entries;
    guint revision = 0;
    GVariant* layout = nullptr;
    g_variant_get(reply, "(u@(ia{sv}av))", &revision, &layout);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        // Each child arrives boxed in a variant, which has to be opened before its (id,
        // properties, children) tuple can be read.
        GVariant* child = g_variant_get_variant(boxed);
        MenuEntry entry;
        GVariant* properties = nullptr;
        g_variant_get(child, "(i@a{sv}av)", &entry.id, &properties, nullptr);
        const gchar* label = nullptr;
        // A lookup that finds nothing leaves the default alone. A child without a label still gets
        // its entry, so positions in the result match the menu's order. "&s" borrows from
        // `properties`, hence the copy before the unref.
        if (g_variant_lookup(properties, "label", "&s", &label)) entry.label = label;
        gboolean enabled = TRUE;
        if (g_variant_lookup(properties, "enabled", "b", &enabled)) entry.enabled = enabled;
        gint32 toggle = -1;
        if (g_variant_lookup(properties, "toggle-state", "i", &toggle)) entry.toggle_state = toggle;
        entries.push_back(entry);
        g_variant_unref(properties);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(reply);
    return entries;
}

// The item that the process `pid` registered, as the watcher lists it.
inline std::optional<std::pair<std::string, std::string>> find_item_of_process(GDBusConnection* bus, pid_t pid) {
    GVariant* items = property(bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                               "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems");
    if (!items) return std::nullopt;
    std::vector<std::string> names;
    GVariantIter iter;
    g_variant_iter_init(&iter, items);
    const gchar* entry = nullptr;
    while (g_variant_iter_next(&iter, "&s", &entry)) {
        const std::string text = entry;
        names.push_back(text.substr(0, text.find('/')));
    }
    g_variant_unref(items);
    for (const auto& name : names) {
        // Called directly and not through call(): a name whose owner can't be told, perhaps
        // because it has just left the bus, is passed over without failing the test.
        GVariant* owner = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                                      g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(u)"),
                                                      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (!owner) continue;
        guint32 owner_pid = 0;
        g_variant_get(owner, "(u)", &owner_pid);
        g_variant_unref(owner);
        if (static_cast<pid_t>(owner_pid) == pid) return find_our_item(bus, name);
    }
    return std::nullopt;
}

// True means that the menu answered the event, not that the entry's action has finished; a test
// has to wait for the effect itself.
inline bool click_menu_item(GDBusConnection* bus, const std::string& name, const std::string& menu, int id) {
    GVariant* done = call(bus, name, menu, "com.canonical.dbusmenu", "Event",
                          g_variant_new("(isvu)", id, "clicked", g_variant_new_string(""), 0u));
    if (!done) return false;
    g_variant_unref(done);
    return true;
}

// The menu of the tray item that the process `pid` registered, read and
// clicked as a StatusNotifier host does, over the test's own connection.
class TrayMenu : NoCopy {
public:
    // Waits for the item to be listed; found() tells whether it was.
    explicit TrayMenu(pid_t pid) : bus_(private_bus()) {
        if (!bus_) return;
        std::optional<std::pair<std::string, std::string>> item;
        // The item may be registered some time after the process starts, so the list is polled.
        // The assignment inside the lambda keeps the result of the successful try.
        if (!eventually([&] { return (item = find_item_of_process(bus_, pid)).has_value(); })) return;
        GVariant* path = property(bus_, item->first, item->second, "org.kde.StatusNotifierItem", "Menu");
        if (!path) return;
        name_ = item->first;
        menu_ = g_variant_get_string(path, nullptr);
        g_variant_unref(path);
    }
    ~TrayMenu() {
        if (bus_) g_object_unref(bus_);
    }

    // The menu path is set only once the whole lookup has succeeded, so an empty one also covers a
    // missing bus connection.
    bool found() const { return !menu_.empty(); }
    // Reads the menu anew each time, so changed labels and states show up.
    std::vector<MenuEntry> entries() const { return found() ? read_menu(bus_, name_, menu_) : std::vector<MenuEntry>{}; }
    // The first entry whose label begins with `label` (labels carry numbers after their name).
    std::optional<MenuEntry> entry(const std::string& label) const {
        // rfind from position 0 can match only at the very start, which makes it a prefix test.
        for (auto& e : entries())
            if (e.label.rfind(label, 0) == 0) return e;
        return std::nullopt;
    }
    bool click(int id) const { return found() && click_menu_item(bus_, name_, menu_, id); }

private:
    // Owned and released in the destructor; a copy would release it twice.
    GDBusConnection* bus_ = nullptr;
    std::string name_;
    std::string menu_;
};

}  // namespace kelvara::testing
