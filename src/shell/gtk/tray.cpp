/*
 * Puts an icon with a menu into the desktop's tray through the Ayatana indicator library and lets
 * other threads change it. GtkTray::create looks for a tray, writes the icon as a PNG and builds
 * the GTK menu; activating an entry runs the configured on_menu with the entry's id. handle()
 * gives out objects that hold a weak reference and post each change to the GTK loop, where a
 * GtkTray method finds the entry by id. destroy() takes down the icon, menu and written files.
 */
#include "shell/gtk/tray.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstdio>

#include "shell/gtk/gobject_ptr.h"
#include "shell/gtk/gtk_app.h"
#include "shell/gtk/indicator_library.h"

namespace kelvara {

namespace fs = std::filesystem;

// One menu entry. Its address is the signal's user data, so it sits behind a unique_ptr and stays
// put while items_ grows. A separator keeps handler at 0, which hides it from find() and handle().
struct GtkTray::Item {
    GtkTray* tray = nullptr;
    std::string id;
    GtkWidget* widget = nullptr;
    gulong handler = 0;
    bool check = false;
};

namespace {

void on_item_activate(GtkMenuItem*, gpointer data) {
    auto* item = static_cast<GtkTray::Item*>(data);
    item->tray->on_activate(*item);
}

}  // namespace

// Blocks while the session bus answers; the call gives up after two seconds. A missing bus or
// failed call counts as no watcher, and the X11 test still follows.
bool desktop_has_tray() {
    bool found = false;
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
            g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000,
            nullptr, nullptr);
        if (reply) {
            gboolean owned = FALSE;
            g_variant_get(reply, "(b)", &owned);
            found = owned;
            g_variant_unref(reply);
        }
        g_object_unref(bus);
    }
    GdkDisplay* display = gdk_display_get_default();
    if (!found && display && GDK_IS_X11_DISPLAY(display)) {
        Display* x = GDK_DISPLAY_XDISPLAY(display);
        char name[64];
        // On screen 0 the name is _NET_SYSTEM_TRAY_S0; an XEmbed tray manager owns the selection
        // of that name.
        std::snprintf(name, sizeof name, "_NET_SYSTEM_TRAY_S%d", DefaultScreen(x));
        found = XGetSelectionOwner(x, XInternAtom(x, name, False)) != None;
    }
    return found;
}

GtkTray::GtkTray(GtkShellApp& app, TrayConfig config, fs::path icon_dir)
    : app_(app), config_(std::move(config)), icon_dir_(std::move(icon_dir)) {}

GtkTray::~GtkTray() { destroy(); }

// May run again, as the destructor does: released pointers are set to null and the containers
// emptied, so a second call finds nothing left.
void GtkTray::destroy() {
    if (indicator_) {
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
        g_object_unref(indicator_);
        indicator_ = nullptr;
    }
    if (menu_) {
        // Handlers are cut while widgets and items both still exist, since each handler's data
        // points into items_.
        for (auto& item : items_)
            if (item->handler) g_signal_handler_disconnect(item->widget, item->handler);
        gtk_widget_destroy(menu_);
        // Gives back the reference that create took with g_object_ref_sink.
        g_object_unref(menu_);
        menu_ = nullptr;
    }
    items_.clear();
    std::error_code ec;
    for (const auto& name : written_icons_) fs::remove(icon_dir_ / (name + ".png"), ec);
    written_icons_.clear();
}

Result<std::shared_ptr<GtkTray>> GtkTray::create(GtkShellApp& app, TrayConfig config, const fs::path& icon_dir) {
    if (!desktop_has_tray()) return unexpected("the desktop has no system tray (no StatusNotifier watcher, no XEmbed tray)");
    std::error_code ec;
    fs::create_directories(icon_dir, ec);
    if (ec) return unexpected("cannot create the tray's icon folder: " + ec.message());
    fs::permissions(icon_dir, fs::perms::owner_all, ec);

    if (!load_indicator_library()) return unexpected("this system's tray library could not be loaded");
    // From here on an early return drops the tray, and its destructor removes an icon file already
    // written.
    auto tray = std::make_shared<GtkTray>(app, std::move(config), icon_dir);
    GtkTray& t = *tray;
    std::string icon_name = "application-x-executable";
    if (t.config_.icon) {
        auto written = t.icon_name_for(*t.config_.icon);
        if (!written) return forward_error(written);
        icon_name = *written;
    }
    // The icon is named without folder or extension; icon_dir is passed as the place to search for
    // it.
    t.indicator_ = app_indicator_new_with_path(t.config_.id.c_str(), icon_name.c_str(),
                                               APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir.c_str());
    if (!t.indicator_) return unexpected("the tray icon could not be created");
    app_indicator_set_title(t.indicator_, t.config_.tooltip.c_str());

    t.menu_ = gtk_menu_new();
    // A new menu has a floating reference; sinking it makes the tray an owner until destroy.
    g_object_ref_sink(t.menu_);
    for (const auto& entry : t.config_.menu) {
        auto item = std::make_unique<Item>();
        item->tray = &t;
        item->id = entry.id;
        switch (entry.kind) {
            case TrayItemConfig::Kind::Separator:
                item->widget = gtk_separator_menu_item_new();
                break;
            case TrayItemConfig::Kind::Check:
                item->widget = gtk_check_menu_item_new_with_label(entry.text.c_str());
                // Set before the handler is connected, so the initial tick does not reach on_menu.
                gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item->widget), entry.checked);
                item->check = true;
                break;
            case TrayItemConfig::Kind::Item:
                item->widget = gtk_menu_item_new_with_label(entry.text.c_str());
                break;
        }
        gtk_widget_set_sensitive(item->widget, entry.enabled);
        if (entry.kind != TrayItemConfig::Kind::Separator)
            item->handler = g_signal_connect(item->widget, "activate", G_CALLBACK(on_item_activate), item.get());
        gtk_menu_shell_append(GTK_MENU_SHELL(t.menu_), item->widget);
        gtk_widget_show(item->widget);
        t.items_.push_back(std::move(item));
    }
    app_indicator_set_menu(t.indicator_, GTK_MENU(t.menu_));
    // A new indicator is passive, so the icon appears only now, with its menu in place.
    app_indicator_set_status(t.indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return tray;
}

void GtkTray::on_activate(Item& item) {
    if (config_.on_menu) config_.on_menu(app_, item.id);
}

// Of entries sharing an id, the first one with a handler is returned. After destroy the list is
// empty, so the setters report an error instead of reaching dead widgets.
GtkTray::Item* GtkTray::find(const std::string& id) {
    for (auto& item : items_)
        if (item->id == id && item->handler) return item.get();
    return nullptr;
}

Result<void> GtkTray::set_text(const std::string& id, const std::string& text) {
    Item* item = find(id);
    if (!item) return unexpected("the tray has no item " + id);
    gtk_menu_item_set_label(GTK_MENU_ITEM(item->widget), text.c_str());
    return {};
}

Result<void> GtkTray::set_enabled(const std::string& id, bool enabled) {
    Item* item = find(id);
    if (!item) return unexpected("the tray has no item " + id);
    gtk_widget_set_sensitive(item->widget, enabled);
    return {};
}

Result<void> GtkTray::set_checked(const std::string& id, bool checked) {
    Item* item = find(id);
    // The check flag keeps plain entries away from the check-item cast below.
    if (!item || !item->check) return unexpected("the tray has no check item " + id);
    // GTK activates a check item whose state changes; the program's own change
    // is no choice of the user's, so the handler does not hear of it.
    g_signal_handler_block(item->widget, item->handler);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item->widget), checked);
    g_signal_handler_unblock(item->widget, item->handler);
    return {};
}

Result<void> GtkTray::set_tooltip(const std::string& tooltip) {
    if (!indicator_) return unexpected("the tray icon is gone");
    app_indicator_set_title(indicator_, tooltip.c_str());
    return {};
}

// Returns the file's name without .png, writing the file if this tray has not yet done so. A 2 × 2
// picture must bring exactly 16 bytes.
Result<std::string> GtkTray::icon_name_for(const RgbaImage& icon) {
    if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4)
        return unexpected("a tray icon needs width × height × 4 bytes of RGBA");
    // Named after the pixels, so that each picture is written once.
    std::uint64_t hash = 1469598103934665603ull;
    auto mix = [&hash](std::uint8_t byte) {
        hash ^= byte;
        hash *= 1099511628211ull;
    };
    // The dimensions go in ahead of the pixels, so 2 × 8 and 4 × 4 pictures with equal bytes feed
    // different input. The low byte comes first: width 258 gives 2, 1, 0, 0.
    for (std::uint32_t v : {icon.width, icon.height})
        for (int shift = 0; shift < 32; shift += 8) mix(static_cast<std::uint8_t>(v >> shift));
    for (std::uint8_t byte : icon.rgba) mix(byte);
    char name[40];
    // 12 characters of prefix, 16 hex digits and the terminator take 29 of the 40 bytes.
    std::snprintf(name, sizeof name, "kelvaratime-%016llx", static_cast<unsigned long long>(hash));
    if (written_icons_.count(name)) return std::string(name);

    // g_bytes_new copies the pixels, so the pixbuf does not depend on the caller's image. Rows
    // have no padding: width 16 means 64 bytes a row.
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                           static_cast<int>(icon.height), static_cast<int>(icon.width * 4)));
    g_bytes_unref(bytes);
    const fs::path path = icon_dir_ / (std::string(name) + ".png");
    GError* error = nullptr;
    if (!pixbuf || !gdk_pixbuf_save(pixbuf.get(), path.c_str(), "png", &error, nullptr)) {
        // error stays null when no pixbuf was made, because the save is then never tried.
        std::string text = error ? error->message : "unknown error";
        if (error) g_error_free(error);
        return unexpected("cannot write the tray icon: " + text);
    }
    // Recorded only after a successful save, so a failed picture is tried again next time.
    written_icons_.insert(name);
    return std::string(name);
}

Result<void> GtkTray::set_icon(const RgbaImage& icon) {
    if (!indicator_) return unexpected("the tray icon is gone");
    auto name = icon_name_for(icon);
    // A failure leaves the present icon in place.
    if (!name) return forward_error(name);
    app_indicator_set_icon_full(indicator_, name->c_str(), config_.tooltip.c_str());
    return {};
}

// --- the handles the program holds --------------------------------------------

namespace {

// The program's calls come from any thread; the tray changes on the GTK thread,
// and not at all once the icon is gone.
class OnTrayThread {
protected:
    OnTrayThread(std::weak_ptr<GtkTray> tray, std::shared_ptr<GlibLoop> loop)
        : tray_(std::move(tray)), loop_(std::move(loop)) {}

    // Success means the change was queued, not that it took effect. The expiry test only gives an
    // early answer; the tray can still go before the loop reaches the change.
    Result<void> apply(std::function<void(GtkTray&)> change) {
        if (tray_.expired()) return unexpected("the tray icon is gone");
        // Captures a weak reference, so a waiting change does not keep the tray alive; lock() then
        // holds it while the change runs.
        const bool posted = loop_->post([tray = tray_, change = std::move(change)] {
            if (auto t = tray.lock()) change(*t);
        });
        if (!posted) return unexpected("the event loop has ended");
        return {};
    }

    std::weak_ptr<GtkTray> tray_;
    std::shared_ptr<GlibLoop> loop_;
};

// Keeps the entry's id rather than a pointer to it, so every change looks the entry up afresh on
// the GTK thread.
class TrayItemHandle final : public TrayMenuItem, private OnTrayThread {
public:
    TrayItemHandle(std::weak_ptr<GtkTray> tray, std::shared_ptr<GlibLoop> loop, std::string id)
        : OnTrayThread(std::move(tray), std::move(loop)), id_(std::move(id)) {}

    Result<void> set_text(std::string text) override {
        return apply([id = id_, text = std::move(text)](GtkTray& t) { (void)t.set_text(id, text); });
    }
    Result<void> set_enabled(bool enabled) override {
        return apply([id = id_, enabled](GtkTray& t) { (void)t.set_enabled(id, enabled); });
    }
    Result<void> set_checked(bool checked) override {
        return apply([id = id_, checked](GtkTray& t) { (void)t.set_checked(id, checked); });
    }

private:
    std::string id_;
};

class TrayIconHandle final : public TrayIcon, private OnTrayThread {
public:
    TrayIconHandle(std::weak_ptr<GtkTray> tray, std::shared_ptr<GlibLoop> loop, std::set<std::string> ids)
        : OnTrayThread(std::move(tray), std::move(loop)), ids_(std::move(ids)) {}

    Result<void> set_tooltip(std::string tooltip) override {
        return apply([tooltip = std::move(tooltip)](GtkTray& t) { (void)t.set_tooltip(tooltip); });
    }
    Result<void> set_icon(const RgbaImage& icon) override {
        // Checked here as well as in icon_name_for, because the caller can still be told; an error
        // on the GTK thread is dropped.
        if (icon.width == 0 || icon.height == 0 ||
            icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4)
            return unexpected("a tray icon needs width × height × 4 bytes of RGBA");
        // The image is copied, as the caller's may be gone when the loop gets to it.
        return apply([icon](GtkTray& t) { (void)t.set_icon(icon); });
    }
    // Searches the handle's own copy of the ids, so it does not touch the tray's items from
    // another thread. An unknown id or a separator's gives null.
    std::shared_ptr<TrayMenuItem> item(std::string_view id) override {
        auto it = ids_.find(std::string(id));
        if (it == ids_.end()) return nullptr;
        return std::make_shared<TrayItemHandle>(tray_, loop_, *it);
    }

private:
    std::set<std::string> ids_;
};

}  // namespace

// Needs a tray owned by a shared_ptr, as create makes it; otherwise the weak reference is empty
// and changes through the handle are refused. It reads items_ directly, unlike the calls on the
// handle it returns.
std::shared_ptr<TrayIcon> GtkTray::handle() {
    std::set<std::string> ids;
    for (const auto& item : items_)
        if (item->handler) ids.insert(item->id);
    return std::make_shared<TrayIconHandle>(weak_from_this(), app_.loop(), std::move(ids));
}

}  // namespace kelvara
