/*
 * Creates windows over one X connection and brings them to the front through xdotool. Requests are
 * only queued by xcb, so creating and destroying end with a round trip that makes the server carry
 * them out first. Activation waits for the window manager before xdotool is run.
 */
#include "testing/x11_windows.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "testing/private_display.h"

namespace kelvara::testing {

X11Windows::X11Windows(const std::string& display) : display_(display) {
    conn_ = xcb_connect(display.c_str(), nullptr);
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    utf8_ = intern(conn_, "UTF8_STRING");
    net_wm_name_ = intern(conn_, "_NET_WM_NAME");
    wm_state_ = intern(conn_, "WM_STATE");
}

X11Windows::~X11Windows() { xcb_disconnect(conn_); }

bool X11Windows::ok() const { return xcb_connection_has_error(conn_) == 0; }

xcb_window_t X11Windows::create(const Props& p, bool map) {
    const xcb_window_t w = xcb_generate_id(conn_);
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, w, screen_->root, 10, 10, 240, 120, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen_->root_visual, 0, nullptr);
    auto set = [&](xcb_atom_t prop, xcb_atom_t type, const std::string& v) {
        // The length comes from size(), so the zero bytes inside a class text such as
        // "instance\0Class\0" are sent too.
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

bool X11Windows::managed(xcb_window_t w) {
    // 500 rounds of 10 ms make about five seconds, with a new mapping about every half second.
    for (int i = 1; i <= 500; ++i) {
        if (has_property(conn_, w, wm_state_)) return true;
        if (i % 50 == 0) {
            // Mapping a window that is already mapped does nothing, so it is unmapped first.
            xcb_unmap_window(conn_, w);
            xcb_map_window(conn_, w);
            sync();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

bool X11Windows::activate(xcb_window_t w) {
    // Each step runs only if the one before it succeeded.
    return managed(w) && run_on_display({"xdotool", "windowactivate", "--sync", std::to_string(w)}, display_) &&
           run_on_display({"xdotool", "mousemove_relative", "--", "1", "1"}, display_);
}

void X11Windows::destroy(xcb_window_t w) {
    xcb_destroy_window(conn_, w);
    sync();
}

// The server handles a connection's requests in order, so this reply proves that the earlier ones
// are done. The reply's content is not needed and is freed.
void X11Windows::sync() { std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr)); }

}  // namespace kelvara::testing
