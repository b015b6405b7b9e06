#pragma once
// Top-level windows made by the test process itself on a private display
// (private_display.h), with the title and class properties a test chooses,
// switched to the front with xdotool as a user would.
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "private_display.h"

namespace kelvara::testing {

// Windows this process owns on the private display, so the X-Resource
// extension names this process as their client.
class X11Windows {
public:
    explicit X11Windows(const std::string& display) : display_(display) {
        conn_ = xcb_connect(display.c_str(), nullptr);
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
        utf8_ = intern(conn_, "UTF8_STRING");
        net_wm_name_ = intern(conn_, "_NET_WM_NAME");
        wm_state_ = intern(conn_, "WM_STATE");
    }
    ~X11Windows() { xcb_disconnect(conn_); }
    X11Windows(const X11Windows&) = delete;
    X11Windows& operator=(const X11Windows&) = delete;

    bool ok() const { return xcb_connection_has_error(conn_) == 0; }

    struct Props {
        std::optional<std::string> net_wm_name;     // UTF8_STRING
        std::optional<std::string> wm_name;         // STRING
        std::optional<std::string> wm_class;        // "instance\0Class\0"
    };

    xcb_window_t create(const Props& p, bool map = true) {
        const xcb_window_t w = xcb_generate_id(conn_);
        xcb_create_window(conn_, XCB_COPY_FROM_PARENT, w, screen_->root, 10, 10, 240, 120, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, 0, nullptr);
        auto set = [&](xcb_atom_t prop, xcb_atom_t type, const std::string& v) {
            xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, w, prop, type, 8, static_cast<std::uint32_t>(v.size()),
                                v.data());
        };
        if (p.net_wm_name) set(net_wm_name_, utf8_, *p.net_wm_name);
        if (p.wm_name) set(XCB_ATOM_WM_NAME, XCB_ATOM_STRING, *p.wm_name);
        if (p.wm_class) set(XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, *p.wm_class);
        if (map) xcb_map_window(conn_, w);
        sync();
        return w;
    }

    // Waits until the window manager has taken the window in. A window mapped
    // while the window manager was still starting can be missed; mapping it
    // again asks once more.
    bool managed(xcb_window_t w) {
        for (int i = 1; i <= 500; ++i) {
            if (has_property(conn_, w, wm_state_)) return true;
            if (i % 50 == 0) {
                xcb_unmap_window(conn_, w);
                xcb_map_window(conn_, w);
                sync();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    bool activate(xcb_window_t w) {
        return managed(w) && run_program({"xdotool", "windowactivate", "--sync", std::to_string(w)}, display_) &&
               run_program({"xdotool", "mousemove_relative", "--", "1", "1"}, display_);
    }

    void destroy(xcb_window_t w) {
        xcb_destroy_window(conn_, w);
        sync();
    }

    void sync() { std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr)); }

private:
    std::string display_;
    xcb_connection_t* conn_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
    xcb_atom_t utf8_ = XCB_NONE;
    xcb_atom_t net_wm_name_ = XCB_NONE;
    xcb_atom_t wm_state_ = XCB_NONE;
};

}  // namespace kelvara::testing
