#pragma once
// A tray for the headless back end that draws nothing and remembers everything:
// the menu as it stands (texts, enabled states, check marks), the tooltip and
// the icon, and every change asked of it in order. A test can act as the user
// (choose a menu item, click the icon) and can make the system refuse a change
// or the whole tray, to see how the program copes.
//
// The plain headless program has no tray; the headless back end offers this
// one only when asked (HeadlessOptions::tray, KELVARA_HEADLESS_TRAY=1). A test
// outside the process reads it from the mirror file (mirror_to).
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/core/app.h"

namespace kelvara {

class RecordingTray final : public TrayFacility {
public:
    // Menu and icon events go to the handlers through app.post, so they run on
    // the main thread as a real tray's do.
    explicit RecordingTray(App& app);
    ~RecordingTray() override;
    RecordingTray(const RecordingTray&) = delete;
    RecordingTray& operator=(const RecordingTray&) = delete;

    // TrayFacility. Only one tray icon can be built.
    Result<std::shared_ptr<TrayIcon>> build(TrayConfig config) override;

    // --- what the tray shows (any thread)
    bool built() const;
    std::string id() const;
    bool menu_on_left_click() const;
    // The menu as it stands now, in order (separators included).
    std::vector<TrayItemConfig> menu() const;
    // The item with that id as it stands now; none for an unknown id.
    std::optional<TrayItemConfig> item(std::string_view id) const;
    std::string tooltip() const;
    // The icon shown now: the one given at build, then each one set.
    std::optional<RgbaImage> icon() const;
    // Every change that reached the tray, in order, whether it succeeded or was
    // refused: "set_text {id}", "set_enabled {id}", "set_checked {id}",
    // "set_tooltip", "set_icon".
    std::vector<std::string> calls() const;
    void clear_calls();

    // After every change, writes what the tray shows to `file` (replaced
    // whole, mode 0600): {"built", "tooltip", "menu": [{"id", "text",
    // "enabled", "checked"}]}, separators left out, "checked" null for a
    // plain item.
    void mirror_to(std::filesystem::path file);

    // --- acting as the user (any thread)
    // Chooses the menu item: a check item flips its mark first, as toolkits do,
    // then the menu handler runs on the main thread. False (nothing happens) for
    // an unknown id, a separator, a disabled item or a tray not built.
    bool click(std::string_view item_id);
    // Delivers an icon event to the icon handler on the main thread.
    bool icon_event(TrayIconEvent event);

    // --- acting as a failing system
    // Every later change named like an entry of calls() fails with `error`
    // (and changes nothing) until clear_failures.
    void fail(std::string call, std::string error);
    void clear_failures();
    // The next builds fail with this text.
    void fail_build(std::string error);
    // The next builds throw, as a tray library that cannot load would.
    void throw_on_build(bool on);

    struct Shared;

private:
    App& app_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace kelvara
