#pragma once
// A private X server (Xvfb, display number chosen by the server) with an
// optional EWMH window manager, and a few X clients' chores for the tests.
// Each test program gets its own server so that windows shown by other tests
// of the same session can never take the focus away mid-test.
#include <xcb/xcb.h>

#include <optional>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/no_copy.h"

namespace kelvara::testing {

// Runs `argv` to its end with DISPLAY set to `display`; true when it exited with status 0.
bool run_on_display(const std::vector<std::string>& argv, const std::string& display);

bool has_property(xcb_connection_t* c, xcb_window_t w, xcb_atom_t atom);
xcb_atom_t intern(xcb_connection_t* c, const char* name);

// ":N".
std::string display_name(int number);

class PrivateDisplay : NoCopy {
public:
    PrivateDisplay() = default;
    ~PrivateDisplay() { stop(); }

    // Starts Xvfb (on display `number`, else on a free one it picks) and, when
    // asked, openbox.
    bool start(bool window_manager, std::optional<int> number = std::nullopt);
    void stop();

    const std::string& name() const { return name_; }
    int number() const { return number_; }

private:
    ChildProcess server_;
    ChildProcess window_manager_;
    int number_ = -1;
    std::string name_;
};

}  // namespace kelvara::testing
