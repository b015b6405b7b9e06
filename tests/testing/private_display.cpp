/*
 * Runs an Xvfb server and, on request, openbox on it, and reports success only when both are ready
 * for clients. The server tells its display number through a pipe, and that number gives the name
 * which openbox and the probing connection use. The window manager counts as ready once the root
 * window carries its check property. A start that fails on the way stops whatever was already
 * running.
 */
#include "testing/private_display.h"

#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "testing/wait.h"

namespace kelvara::testing {

bool run_on_display(const std::vector<std::string>& argv, const std::string& display) {
    return run_program(argv, inherited_environment({{"DISPLAY", display}}));
}

bool has_property(xcb_connection_t* c, xcb_window_t w, xcb_atom_t atom) {
    xcb_get_property_reply_t* r =
        xcb_get_property_reply(c, xcb_get_property(c, 0, w, atom, XCB_GET_PROPERTY_TYPE_ANY, 0, 1), nullptr);
    // An absent property still gets a reply, with type None; a null reply, from an error or a lost
    // connection, counts as absent too.
    const bool has = r != nullptr && r->type != XCB_NONE;
    std::free(r);
    return has;
}

xcb_atom_t intern(xcb_connection_t* c, const char* name) {
    // The 0 is only_if_exists: the server makes the atom when no client has used the name yet, so
    // asking before the window manager does still gives a usable atom.
    xcb_intern_atom_reply_t* r =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = r != nullptr ? r->atom : XCB_NONE;
    std::free(r);
    return atom;
}

// (Built by appending: g++ 12 at -O3 warns falsely about `":" + std::to_string(n)`.)
std::string display_name(int number) {
    std::string name(":");
    name += std::to_string(number);
    return name;
}

bool PrivateDisplay::start(bool window_manager, std::optional<int> number) {
    // The server writes its display number to descriptor 3 once it listens.
    int fds[2];
    if (pipe(fds) != 0) return false;
    std::vector<std::string> argv{"Xvfb"};
    if (number) argv.push_back(display_name(*number));
    for (const char* a : {"-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"}) argv.emplace_back(a);
    Launch launch;
    launch.env = inherited_environment({}, {"DISPLAY"});
    launch.fds.emplace_back(fds[1], 3);
    const bool started = server_.start(argv, launch);
    // While this process keeps its copy of the write end open, read cannot report end of file when
    // the server exits without writing a number.
    close(fds[1]);
    std::string text;
    pollfd p{fds[0], POLLIN, 0};
    // The number may come in pieces, and only the newline shows it is whole: "1" followed by "2\n"
    // must give 12, not 1. The ten seconds bound each wait, not the sum.
    while (started && text.find('\n') == std::string::npos && poll(&p, 1, 10000) > 0) {
        char buf[32];
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    if (!started || text.find('\n') == std::string::npos) {
        stop();
        return false;
    }
    number_ = std::stoi(text);
    name_ = display_name(number_);
    if (!window_manager) return true;

    Launch on_display;
    on_display.env = inherited_environment({{"DISPLAY", name_}});
    window_manager_.start({"openbox", "--sm-disable"}, on_display);
    xcb_connection_t* c = xcb_connect(name_.c_str(), nullptr);
    bool ready = false;
    if (xcb_connection_has_error(c) == 0) {
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        const xcb_atom_t check = intern(c, "_NET_SUPPORTING_WM_CHECK");
        ready = wait_until([&] { return has_property(c, root, check); }, std::chrono::seconds(5));
    }
    xcb_disconnect(c);
    if (!ready) stop();
    return ready;
}

void PrivateDisplay::stop() {
    // The window manager goes first, while the server it is connected to still runs.
    window_manager_.terminate();
    server_.terminate();
}

}  // namespace kelvara::testing
