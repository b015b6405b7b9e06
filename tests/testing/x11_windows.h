#pragma once
// Top-level windows made by the test process itself on a private display
// (private_display.h), with the title and class properties a test chooses,
// switched to the front with xdotool as a user would.
#include <xcb/xcb.h>

#include <optional>
#include <string>

#include "testing/no_copy.h"

namespace kelvara::testing {

// Windows this process owns on the display, so the X-Resource extension names
// this process as their client. They go with the object.
class X11Windows : NoCopy {
public:
    explicit X11Windows(const std::string& display);
    ~X11Windows();

    bool ok() const;

    struct Props {
        std::optional<std::string> net_wm_name;     // UTF8_STRING
        std::optional<std::string> wm_name;         // STRING
        std::optional<std::string> wm_class;        // "instance\0Class\0"
    };

    xcb_window_t create(const Props& p, bool map = true);

    // Waits until the window manager has taken the window in. A window mapped
    // while the window manager was still starting can be missed; mapping it
    // again asks once more.
    bool managed(xcb_window_t w);

    // Brings the window to the front and moves the pointer, as a user would.
    bool activate(xcb_window_t w);

    void destroy(xcb_window_t w);

    void sync();

private:
    std::string display_;
    xcb_connection_t* conn_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
    xcb_atom_t utf8_ = XCB_NONE;
    xcb_atom_t net_wm_name_ = XCB_NONE;
    xcb_atom_t wm_state_ = XCB_NONE;
};

}  // namespace kelvara::testing
