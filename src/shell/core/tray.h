#pragma once
// The tray. Icon and item changes may be requested from any thread; menu and icon
// events are delivered on the main thread.
//
// Contract for every back end:
// - A change never waits for the main loop. Callers may hold their own locks
//   (the tray refresh holds its icon lock while it sets the icon) and the main
//   thread may be waiting for one of them, so a back end whose toolkit lives on
//   the main thread posts a change made on another thread and answers at once;
//   on the main thread it makes the change directly and reports its failure.
// - set_checked, set_text and set_enabled never deliver a menu event. GTK's
//   check items emit "toggled"/"activate" when their state is set from code;
//   the GTK back end blocks its handler around the change. Only the user's
//   choice of an item delivers an event; for a check item the toolkit has
//   already flipped the mark when the handler runs.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace kelvara {

class App;

struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
};

struct TrayItemConfig {
    enum class Kind { Item, Check, Separator };
    Kind kind = Kind::Item;
    std::string id;
    std::string text;
    bool enabled = true;
    bool checked = false;  // Check only
};

struct TrayIconEvent {
    enum class Kind { Click, DoubleClick, Enter, Move, Leave };
    enum class Button { Left, Right, Middle };
    enum class ButtonState { Up, Down };
    Kind kind = Kind::Click;
    Button button = Button::Left;
    ButtonState state = ButtonState::Up;
};

struct TrayConfig {
    std::string id;
    std::vector<TrayItemConfig> menu;
    std::string tooltip;
    bool menu_on_left_click = true;
    std::optional<RgbaImage> icon;
    std::function<void(App&, const std::string& item_id)> on_menu;
    std::function<void(App&, const TrayIconEvent&)> on_icon;
};

class TrayMenuItem {
public:
    virtual ~TrayMenuItem() = default;
    virtual Result<void> set_text(std::string text) = 0;
    virtual Result<void> set_enabled(bool enabled) = 0;
    virtual Result<void> set_checked(bool checked) = 0;
};

class TrayIcon {
public:
    virtual ~TrayIcon() = default;
    virtual Result<void> set_tooltip(std::string tooltip) = 0;
    virtual Result<void> set_icon(const RgbaImage& icon) = 0;
    // The menu item with that id, or null (separators have none).
    virtual std::shared_ptr<TrayMenuItem> item(std::string_view id) = 0;
};

class TrayFacility {
public:
    virtual ~TrayFacility() = default;
    // Fails with the shell's error text when the system has no tray.
    virtual Result<std::shared_ptr<TrayIcon>> build(TrayConfig config) = 0;
};

}  // namespace kelvara
