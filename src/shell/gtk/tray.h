#pragma once
// The tray: an Ayatana AppIndicator (a StatusNotifierItem with its menu
// exported over D-Bus as com.canonical.dbusmenu; where the desktop has only an
// XEmbed tray, the library falls back to a status icon). Building fails when
// the desktop has neither a StatusNotifier watcher nor an XEmbed tray, so that
// the program knows it has no tray.
//
// Changes to the icon and the items may be requested from any thread: they
// are posted to the main loop in the order asked and applied there, never
// waited for. Menu choices reach the configuration's handler on the main
// thread; setting a check mark from the program does not count as a choice.
//
// What AppIndicator cannot carry: icon clicks (its hosts open the menu on a
// click and report no click), so `on_icon` is never called; the tooltip is
// shown as the indicator's title. Icons are written as PNG files to a private
// folder, as AppIndicator takes icons by name.
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "shell/core/tray.h"

typedef struct _AppIndicator AppIndicator;
typedef struct _GtkWidget GtkWidget;

namespace kelvara {

class GtkShellApp;

class GtkTray : public std::enable_shared_from_this<GtkTray> {
public:
    // Main thread.
    static Result<std::shared_ptr<GtkTray>> create(GtkShellApp& app, TrayConfig config,
                                                   const std::filesystem::path& icon_dir);
    GtkTray(GtkShellApp& app, TrayConfig config, std::filesystem::path icon_dir);
    ~GtkTray();
    void destroy();

    // Main thread.
    Result<void> set_text(const std::string& id, const std::string& text);
    Result<void> set_enabled(const std::string& id, bool enabled);
    Result<void> set_checked(const std::string& id, bool checked);
    Result<void> set_tooltip(const std::string& tooltip);
    Result<void> set_icon(const RgbaImage& icon);

    // The handle given to the program (any thread).
    std::shared_ptr<TrayIcon> handle();

    // Facts for tests: the indicator's id and its current title.
    AppIndicator* indicator() const { return indicator_; }

    struct Item;
    // A menu choice of the user's (main thread).
    void on_activate(Item& item);

private:
    Item* find(const std::string& id);
    Result<std::string> icon_name_for(const RgbaImage& icon);

    GtkShellApp& app_;
    TrayConfig config_;
    std::filesystem::path icon_dir_;
    AppIndicator* indicator_ = nullptr;
    GtkWidget* menu_ = nullptr;
    std::vector<std::unique_ptr<Item>> items_;
    std::set<std::string> written_icons_;
};

// Whether the desktop has a tray: a StatusNotifier watcher on the session bus,
// or the owner of the X screen's XEmbed tray selection.
bool desktop_has_tray();

}  // namespace kelvara
