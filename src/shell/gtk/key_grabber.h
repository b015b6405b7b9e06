#pragma once
// The global shortcut on X11, through keybinder: a grab of the key on the
// root window, so the press reaches the program whichever window is in front.
// keybinder's "cooked" accelerators are switched off: with them a combination
// with Shift binds but never fires. keybinder reports presses only.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/core/accelerator.h"
#include "support/result.h"

namespace kelvara {

// keybinder's text of the accelerator: "CmdOrCtrl+Shift+F" -> "<Ctrl><Shift>F".
Result<std::string> keybinder_keystring(const Accelerator& accelerator);

class KeyGrabber {
public:
    using Callback = std::function<void(const Accelerator&)>;

    // After gtk_init, on the main thread. An error when the display is not X11.
    static Result<std::unique_ptr<KeyGrabber>> open();
    ~KeyGrabber();
    KeyGrabber(const KeyGrabber&) = delete;
    KeyGrabber& operator=(const KeyGrabber&) = delete;

    // Grabs the combination; an error when another program holds it. The
    // callback runs on the main thread at each press.
    Result<void> bind(const Accelerator& accelerator, Callback callback);
    bool bound(const Accelerator& accelerator) const;
    void unbind_all();

    struct Binding;

private:
    KeyGrabber() = default;
    std::vector<std::unique_ptr<Binding>> bindings_;
};

}  // namespace kelvara
