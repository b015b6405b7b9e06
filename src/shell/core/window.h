#pragma once
// The program's windows as the shell hands them out, and their events.
#include <functional>
#include <string>

#include "support/result.h"

namespace kelvara {

class App;

class Window {
public:
    virtual ~Window() = default;
    virtual const std::string& label() const = 0;
    // Requests to the platform; each may fail with the shell's error text.
    virtual Result<void> show() = 0;
    virtual Result<void> hide() = 0;
    virtual Result<void> unminimize() = 0;
    virtual Result<void> set_focus() = 0;
    virtual Result<bool> is_visible() const = 0;

protected:
    // What every request to a closed window answers.
    Unexpected<std::string> closed_error() const { return unexpected("the window " + label() + " is closed"); }
};

struct WindowEvent {
    enum class Kind { CloseRequested, Destroyed };
    Kind kind = Kind::CloseRequested;

    // Only a close request can be prevented: the window then stays.
    void prevent_close() {
        if (kind == Kind::CloseRequested) close_prevented_ = true;
    }
    bool close_prevented() const { return close_prevented_; }

private:
    bool close_prevented_ = false;
};

using WindowEventHandler = std::function<void(App&, Window&, WindowEvent&)>;

}  // namespace kelvara
