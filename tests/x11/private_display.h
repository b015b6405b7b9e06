#pragma once
// A private X server (Xvfb, display number chosen by the server) with an
// optional EWMH window manager, and a few X clients' chores for the tests.
// Each test program gets its own server so that windows shown by other tests
// of the same session can never take the focus away mid-test.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kelvara::testing {

// Starts `argv` with DISPLAY set to `display` (when given), output discarded;
// `fd3` (when >= 0) becomes the child's descriptor 3.
inline pid_t spawn_program(const std::vector<std::string>& argv, const std::string& display, int fd3 = -1) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "DISPLAY=", 8) != 0) env_text.emplace_back(*e);
    }
    if (!display.empty()) env_text.push_back("DISPLAY=" + display);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (fd3 >= 0) posix_spawn_file_actions_adddup2(&actions, fd3, 3);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Runs a program to its end; true when it exited with status 0.
inline bool run_program(const std::vector<std::string>& argv, const std::string& display) {
    const pid_t pid = spawn_program(argv, display);
    if (pid < 0) return false;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline void end_program(pid_t& pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
}

inline bool has_property(xcb_connection_t* c, xcb_window_t w, xcb_atom_t atom) {
    xcb_get_property_reply_t* r =
        xcb_get_property_reply(c, xcb_get_property(c, 0, w, atom, XCB_GET_PROPERTY_TYPE_ANY, 0, 1), nullptr);
    const bool has = r != nullptr && r->type != XCB_NONE;
    std::free(r);
    return has;
}

inline xcb_atom_t intern(xcb_connection_t* c, const char* name) {
    xcb_intern_atom_reply_t* r =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = r != nullptr ? r->atom : XCB_NONE;
    std::free(r);
    return atom;
}

// ":N". (Built by appending: g++ 12 at -O3 warns falsely about
// `":" + std::to_string(n)`.)
inline std::string display_name(int number) {
    std::string name(":");
    name += std::to_string(number);
    return name;
}

class PrivateDisplay {
public:
    PrivateDisplay() = default;
    PrivateDisplay(const PrivateDisplay&) = delete;
    PrivateDisplay& operator=(const PrivateDisplay&) = delete;
    ~PrivateDisplay() { stop(); }

    // Starts Xvfb (on display `number`, else on a free one it picks) and, when
    // asked, openbox.
    bool start(bool window_manager, std::optional<int> number = std::nullopt) {
        int fds[2];
        if (pipe(fds) != 0) return false;
        std::vector<std::string> argv{"Xvfb"};
        if (number) argv.push_back(display_name(*number));
        for (const char* a : {"-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"}) argv.emplace_back(a);
        server_ = spawn_program(argv, "", fds[1]);
        close(fds[1]);
        std::string text;
        pollfd p{fds[0], POLLIN, 0};
        while (text.find('\n') == std::string::npos && poll(&p, 1, 10000) > 0) {
            char buf[32];
            const ssize_t n = read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, static_cast<std::size_t>(n));
        }
        close(fds[0]);
        if (server_ < 0 || text.find('\n') == std::string::npos) {
            stop();
            return false;
        }
        number_ = std::stoi(text);
        name_ = display_name(number_);
        if (!window_manager) return true;

        window_manager_ = spawn_program({"openbox", "--sm-disable"}, name_);
        xcb_connection_t* c = xcb_connect(name_.c_str(), nullptr);
        bool ready = false;
        if (xcb_connection_has_error(c) == 0) {
            const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
            const xcb_atom_t check = intern(c, "_NET_SUPPORTING_WM_CHECK");
            for (int i = 0; i < 200 && !ready; ++i) {
                ready = has_property(c, root, check);
                if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(25));
            }
        }
        xcb_disconnect(c);
        if (!ready) stop();
        return ready;
    }

    void stop() {
        end_program(window_manager_);
        end_program(server_);
    }

    const std::string& name() const { return name_; }
    int number() const { return number_; }

private:
    pid_t server_ = -1;
    pid_t window_manager_ = -1;
    int number_ = -1;
    std::string name_;
};

}  // namespace kelvara::testing
