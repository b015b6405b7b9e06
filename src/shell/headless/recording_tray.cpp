/*
 * Keeps a tray purely in memory, so that a test can read it, change it and act as its user. The
 * tray, the icon handle from build and the item handles from that icon all work on one Shared
 * block, and every access to it takes its mutex. A change through a handle is first recorded, then
 * refused or applied, and changes to the tooltip or the menu are then written to the mirror file.
 * Clicks and icon events go the other way: the handler is copied under the lock and posted to the
 * app after the lock is released.
 */
#include "shell/headless/recording_tray.h"

#include <map>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "support/atomic_file.h"

namespace kelvara {

// Held by shared_ptr from the tray and from each handle, so a handle that outlives the tray still
// has valid state to work on.
struct RecordingTray::Shared {
    mutable std::mutex mutex;
    bool built = false;
    TrayConfig config;  // the menu as it stands, the tooltip and the icon shown
    std::vector<std::string> calls;
    // Keyed by the full text of a call, as record receives it.
    std::map<std::string, std::string, std::less<>> failures;
    std::optional<std::string> build_error;
    bool throw_on_build = false;
    std::filesystem::path mirror_file;

    // Gives a pointer into config.menu, good only while the mutex is held. Separators are skipped
    // whatever their id, so they can be neither changed nor clicked.
    TrayItemConfig* find(std::string_view id) {
        for (auto& item : config.menu)
            if (item.kind != TrayItemConfig::Kind::Separator && item.id == id) return &item;
        return nullptr;
    }

    // Records the call; its failure text when the test made it fail. Called
    // with the mutex held.
    std::optional<std::string> record(std::string call) {
        // The lookup comes before the push because the push moves the text out of call. A refused
        // call is still listed.
        auto failure = failures.find(call);
        calls.push_back(std::move(call));
        if (failure != failures.end()) return failure->second;
        return std::nullopt;
    }

    // Called with the mutex held, after a change. Best effort: the mirror
    // only serves tests, and a tray change must not fail for it.
    void mirror() const {
        // An empty path means that no mirror was asked for.
        if (mirror_file.empty()) return;
        nlohmann::ordered_json menu = nlohmann::ordered_json::array();
        for (const auto& item : config.menu) {
            if (item.kind == TrayItemConfig::Kind::Separator) continue;
            // A plain item gives for example
            // {"id":"open","text":"Open","enabled":true,"checked":null}; the null tells it apart
            // from a check item that is merely unchecked.
            menu.push_back({{"id", item.id},
                            {"text", item.text},
                            {"enabled", item.enabled},
                            {"checked", item.kind == TrayItemConfig::Kind::Check ? nlohmann::ordered_json(item.checked)
                                                                                 : nlohmann::ordered_json()}});
        }
        const nlohmann::ordered_json view = {{"built", built}, {"tooltip", config.tooltip}, {"menu", menu}};
        // With the replace handler, text that is not valid UTF-8 gets replacement characters; the
        // default handler would throw out of the tray change. The indent of -1 keeps the JSON on
        // one line.
        const std::string text =
            view.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
        (void)write_file_atomically(mirror_file, text, FileAccess::Private);
    }
};

namespace {

// Holds the item's id rather than a pointer to it, and looks the item up again on every change.
class RecordingItem final : public TrayMenuItem {
public:
    RecordingItem(std::shared_ptr<RecordingTray::Shared> shared, std::string id)
        : shared_(std::move(shared)), id_(std::move(id)) {}

    Result<void> set_text(std::string text) override {
        return change("set_text", [&](TrayItemConfig& item) { item.text = std::move(text); });
    }
    Result<void> set_enabled(bool enabled) override {
        return change("set_enabled", [&](TrayItemConfig& item) { item.enabled = enabled; });
    }
    // Sets the mark only; no menu event, as the shell's contract asks.
    Result<void> set_checked(bool checked) override {
        return change("set_checked", [&](TrayItemConfig& item) {
            // On an item of another kind the call is recorded and succeeds, but changes nothing.
            if (item.kind == TrayItemConfig::Kind::Check) item.checked = checked;
        });
    }

private:
    // The common path of the three setters. The text recorded is the method and the id, such as
    // "set_text open", and both exits before apply leave the menu and the mirror as they were.
    template <class F>
    Result<void> change(const char* what, F&& apply) {
        std::lock_guard lock(shared_->mutex);
        if (auto failure = shared_->record(std::string(what) + " " + id_)) return unexpected(*failure);
        TrayItemConfig* item = shared_->find(id_);
        if (!item) return unexpected("the tray menu has no item " + id_);
        apply(*item);
        shared_->mirror();
        return {};
    }

    std::shared_ptr<RecordingTray::Shared> shared_;
    std::string id_;
};

class RecordingIcon final : public TrayIcon {
public:
    explicit RecordingIcon(std::shared_ptr<RecordingTray::Shared> shared) : shared_(std::move(shared)) {}

    Result<void> set_tooltip(std::string tooltip) override {
        std::lock_guard lock(shared_->mutex);
        if (auto failure = shared_->record("set_tooltip")) return unexpected(*failure);
        shared_->config.tooltip = std::move(tooltip);
        shared_->mirror();
        return {};
    }

    Result<void> set_icon(const RgbaImage& icon) override {
        std::lock_guard lock(shared_->mutex);
        if (auto failure = shared_->record("set_icon")) return unexpected(*failure);
        // Four bytes per pixel: a 2 by 2 icon needs exactly 16. The factors are widened to size_t
        // first, so the product is not computed in a narrower type. A malformed icon is already in
        // the list of calls by now.
        if (icon.width == 0 || icon.height == 0 ||
            icon.rgba.size() != std::size_t{icon.width} * std::size_t{icon.height} * 4)
            return unexpected("the icon's pixels do not match its size");
        // No mirror call follows, since the mirrored view does not contain the icon.
        shared_->config.icon = icon;
        return {};
    }

    std::shared_ptr<TrayMenuItem> item(std::string_view id) override {
        std::lock_guard lock(shared_->mutex);
        // An unknown id gives a null handle, and asking for a handle is not recorded as a call.
        if (!shared_->find(id)) return nullptr;
        return std::make_shared<RecordingItem>(shared_, std::string(id));
    }

private:
    std::shared_ptr<RecordingTray::Shared> shared_;
};

}  // namespace

RecordingTray::RecordingTray(App& app) : app_(app), shared_(std::make_shared<Shared>()) {}

RecordingTray::~RecordingTray() {
    std::lock_guard lock(shared_->mutex);
    // Removes the mirror file, so a reader does not take it for a tray that is still there.
    if (!shared_->mirror_file.empty()) unlink(shared_->mirror_file.c_str());
}

Result<std::shared_ptr<TrayIcon>> RecordingTray::build(TrayConfig config) {
    std::lock_guard lock(shared_->mutex);
    // Throwing wins over build_error when both are set; the lock guard releases the mutex on the
    // way out.
    if (shared_->throw_on_build) throw std::runtime_error("the tray library could not be loaded");
    if (shared_->build_error) return unexpected(*shared_->build_error);
    if (shared_->built) return unexpected("a tray icon is already built");
    if (config.icon && config.icon->rgba.size() != std::size_t{config.icon->width} * config.icon->height * 4)
        return unexpected("the icon's pixels do not match its size");
    // Nothing is stored until every check has passed, so a refused build leaves built false and a
    // later one can still succeed.
    shared_->config = std::move(config);
    shared_->built = true;
    shared_->mirror();
    return std::shared_ptr<TrayIcon>(std::make_shared<RecordingIcon>(shared_));
}

bool RecordingTray::built() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->built;
}

std::string RecordingTray::id() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->config.id;
}

bool RecordingTray::menu_on_left_click() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->config.menu_on_left_click;
}

std::vector<TrayItemConfig> RecordingTray::menu() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->config.menu;
}

std::optional<TrayItemConfig> RecordingTray::item(std::string_view id) const {
    std::lock_guard lock(shared_->mutex);
    // Copies the item while the lock is held; the pointer from find must not leave this scope.
    if (const TrayItemConfig* found = shared_->find(id)) return *found;
    return std::nullopt;
}

std::string RecordingTray::tooltip() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->config.tooltip;
}

std::optional<RgbaImage> RecordingTray::icon() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->config.icon;
}

std::vector<std::string> RecordingTray::calls() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->calls;
}

void RecordingTray::clear_calls() {
    std::lock_guard lock(shared_->mutex);
    shared_->calls.clear();
}

bool RecordingTray::click(std::string_view item_id) {
    std::function<void(App&, const std::string&)> handler;
    // The closure may run after the caller's string is gone, so it needs an id of its own.
    std::string id(item_id);
    {
        std::lock_guard lock(shared_->mutex);
        if (!shared_->built) return false;
        TrayItemConfig* item = shared_->find(item_id);
        if (!item || !item->enabled) return false;
        // Flipped before the handler is posted, so a handler that reads the item sees the new
        // mark.
        if (item->kind == TrayItemConfig::Kind::Check) item->checked = !item->checked;
        shared_->mirror();
        handler = shared_->config.on_menu;
    }
    // A click without a handler still counts as done. With one, the result is that of the post, so
    // false can also mean that the app did not take the closure. The mutex is free by now: it is
    // not recursive, and a handler may well call the tray.
    if (!handler) return true;
    return app_.post([this, handler = std::move(handler), id = std::move(id)] { handler(app_, id); });
}

bool RecordingTray::icon_event(TrayIconEvent event) {
    std::function<void(App&, const TrayIconEvent&)> handler;
    {
        std::lock_guard lock(shared_->mutex);
        if (!shared_->built) return false;
        handler = shared_->config.on_icon;
    }
    if (!handler) return true;
    return app_.post([this, handler = std::move(handler), event] { handler(app_, event); });
}

void RecordingTray::fail(std::string call, std::string error) {
    std::lock_guard lock(shared_->mutex);
    // The key must match a recorded call exactly: "set_text open" fails for that item alone, while
    // "set_text" without an id matches nothing. A second error for the same call replaces the
    // first.
    shared_->failures[std::move(call)] = std::move(error);
}

void RecordingTray::clear_failures() {
    std::lock_guard lock(shared_->mutex);
    shared_->failures.clear();
}

void RecordingTray::fail_build(std::string error) {
    std::lock_guard lock(shared_->mutex);
    shared_->build_error = std::move(error);
}

void RecordingTray::mirror_to(std::filesystem::path file) {
    std::lock_guard lock(shared_->mutex);
    shared_->mirror_file = std::move(file);
    // Writes at once, so the file can be read before the first change; before a build it shows
    // built as false.
    shared_->mirror();
}

void RecordingTray::throw_on_build(bool on) {
    std::lock_guard lock(shared_->mutex);
    shared_->throw_on_build = on;
}

}  // namespace kelvara
