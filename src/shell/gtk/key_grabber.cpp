/*
 * Turns accelerators into keybinder's text and holds the grabs made with them. `open` sets
 * keybinder up and refuses a display it cannot serve, `bind` adds a grab with its callback, and
 * each press comes back through `on_key` to that callback. The list of bindings owns the data
 * keybinder points to, so a grab has to be released before its entry is freed.
 */
#include "shell/gtk/key_grabber.h"

#include <keybinder.h>

#include <map>
#include <mutex>

namespace kelvara {

// Held by unique_ptr because keybinder keeps its address: growth of the vector moves the pointers,
// not the binding.
struct KeyGrabber::Binding {
    Accelerator accelerator;
    std::string keystring;
    Callback callback;
};

namespace {

void on_key(const char*, void* data) {
    auto* binding = static_cast<KeyGrabber::Binding*>(data);
    if (binding->callback) binding->callback(binding->accelerator);
}

}  // namespace

Result<std::string> keybinder_keystring(const Accelerator& accelerator) {
    static const std::map<std::string, std::string, std::less<>> kNamed = {
        {"Space", "space"},     {"Enter", "Return"},      {"Tab", "Tab"},        {"Escape", "Escape"},
        {"Backspace", "BackSpace"}, {"Delete", "Delete"}, {"Insert", "Insert"},  {"Home", "Home"},
        {"End", "End"},         {"PageUp", "Page_Up"},    {"PageDown", "Page_Down"}, {"Up", "Up"},
        {"Down", "Down"},       {"Left", "Left"},         {"Right", "Right"},    {"Plus", "plus"},
        {"Minus", "minus"},     {"Comma", "comma"},       {"Period", "period"},  {"Slash", "slash"},
        {"Backslash", "backslash"}};
    std::string out;
    if (accelerator.modifiers & Accelerator::Ctrl) out += "<Ctrl>";
    if (accelerator.modifiers & Accelerator::Shift) out += "<Shift>";
    if (accelerator.modifiers & Accelerator::Alt) out += "<Alt>";
    if (accelerator.modifiers & Accelerator::Super) out += "<Super>";
    const std::string& key = accelerator.key;
    const bool letter = key.size() == 1 && key[0] >= 'A' && key[0] <= 'Z';
    const bool digit = key.size() == 1 && key[0] >= '0' && key[0] <= '9';
    // Function keys pass unchanged: "F5" and "F12" fit, while "F" alone counts as a letter.
    const bool function = key.size() >= 2 && key.size() <= 3 && key[0] == 'F' && key[1] >= '1' && key[1] <= '9';
    if (letter || digit || function) return out + key;
    auto it = kNamed.find(key);
    if (it == kNamed.end()) return unexpected("the key " + key + " cannot be grabbed");
    return out + it->second;
}

Result<std::unique_ptr<KeyGrabber>> KeyGrabber::open() {
    static std::once_flag once;
    // keybinder's set-up is for the whole process, so a second grabber must not repeat it.
    std::call_once(once, [] {
        keybinder_init();
        keybinder_set_use_cooked_accelerators(FALSE);
    });
    if (!keybinder_supported()) return unexpected("global shortcuts need an X11 display");
    return std::unique_ptr<KeyGrabber>(new KeyGrabber());
}

KeyGrabber::~KeyGrabber() { unbind_all(); }

bool KeyGrabber::bound(const Accelerator& accelerator) const {
    for (const auto& b : bindings_)
        if (b->accelerator == accelerator) return true;
    return false;
}

Result<void> KeyGrabber::bind(const Accelerator& accelerator, Callback callback) {
    // Checked before keybinder is asked, so a duplicate leaves the first grab and its callback
    // untouched.
    if (bound(accelerator)) return unexpected("the shortcut " + accelerator.to_string() + " is already registered");
    auto keystring = keybinder_keystring(accelerator);
    if (!keystring) return forward_error(keystring);
    auto binding = std::make_unique<Binding>(Binding{accelerator, *keystring, std::move(callback)});
    if (!keybinder_bind_full(binding->keystring.c_str(), &on_key, binding.get(), nullptr))
        return unexpected("the shortcut " + accelerator.to_string() + " is already held by another program");
    // Stored only after the grab succeeded; on failure the binding is freed here and unbind_all
    // never sees it.
    bindings_.push_back(std::move(binding));
    return {};
}

void KeyGrabber::unbind_all() {
    // Released before the list is cleared, since `on_key` reads the binding through a raw pointer.
    for (const auto& b : bindings_) keybinder_unbind(b->keystring.c_str(), &on_key);
    bindings_.clear();
}

}  // namespace kelvara
