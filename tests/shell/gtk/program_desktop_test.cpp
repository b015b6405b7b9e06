// The real program (KELVARA_BINARY) on a display with the desktop back end,
// as a user meets it: the window shows the page, the tray menu is read and
// clicked over D-Bus, the close button hides to the tray, Ctrl+Shift+F brings
// the window back, a second launch hands over and ends with status 0, the
// tray's quit ends the program. Prints a screenshot's path, the time to the
// page and the memory of the whole program (not asserted).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>

#include "shell/gtk/gtk_harness.h"
#include "shell/gtk/tray_bus.h"
#include "program/program_process.h"
#include "testing/process_memory.h"

// Last: Xlib's macros must not meet GoogleTest's headers.
#include <X11/Xlib.h>

namespace kelvara {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// PSS in MB of `root` and every process below it, by process name.
std::map<std::string, double> tree_pss_mb(pid_t root) {
    std::map<std::string, double> out;
    for (const auto& [pid, name] : testing::process_tree(root)) out[name] += testing::pss_mb(pid);
    return out;
}

// The window manager's close request (_NET_CLOSE_WINDOW), as its close button
// makes it: whatever window is in front meanwhile.
void request_close(const std::string& window) {
    Display* x = XOpenDisplay(nullptr);
    if (!x) return;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = std::stoul(window);
    event.xclient.message_type = XInternAtom(x, "_NET_CLOSE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = CurrentTime;
    event.xclient.data.l[1] = 2;  // from a pager, as a user's action
    XSendEvent(x, DefaultRootWindow(x), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(x);
    XCloseDisplay(x);
}

std::string visible_windows_of(pid_t pid) { return testing::shell("xdotool search --onlyvisible --pid " + std::to_string(pid) + " 2>/dev/null"); }

TEST(ProgramOnTheDesktop, WindowTrayShortcutHandOverAndQuit) {
    if (!testing::have_display()) GTEST_SKIP() << "needs a display (run under scripts/with-session)";
    testing::TrayHost host;
    if (!host.available()) GTEST_SKIP() << "no StatusNotifier watcher (haskell-status-notifier-item-utils)";
    testing::DisplayInputLock input;  // real input; the program grabs Ctrl+Shift+F

    testing::ProgramEnv env;
    env.unset("KELVARA_SHELL");
    env.set("DISPLAY", std::getenv("DISPLAY"));
    env.set("DBUS_SESSION_BUS_ADDRESS", std::getenv("DBUS_SESSION_BUS_ADDRESS"));
    testing::ChildProcess program;
    ASSERT_TRUE(program.start({KELVARA_BINARY}, env.vars(), env.dir() / "out", env.dir() / "err"));
    const pid_t pid = program.pid();

    // The window, 440 × 700, showing the page.
    ASSERT_TRUE(testing::wait_until([&] { return !visible_windows_of(pid).empty(); }, testing::kPatience))
        << testing::read_whole_file(env.dir() / "err");
    const std::string window = visible_windows_of(pid).substr(0, visible_windows_of(pid).find('\n'));
    const std::string geometry = testing::shell("xwininfo -id " + window);
    EXPECT_NE(geometry.find("Width: 440"), std::string::npos) << geometry;
    EXPECT_NE(geometry.find("Height: 700"), std::string::npos) << geometry;
    EXPECT_EQ(testing::shell("xdotool getwindowname " + window), "Kelvara Time");
    std::string loaded_ms;
    ASSERT_TRUE(testing::wait_until(
        [&] {
            const std::string log = env.log();
            std::smatch found;
            if (!std::regex_search(log, found, std::regex(R"(the page has loaded, (-?\d+) ms after the program started)")))
                return false;
            loaded_ms = found[1].str();
            return true;
        },
        testing::kPatience))
        << env.log();
    // A screenshot once the page has drawn itself and its first command's
    // answer: text and its antialiasing bring many colours (an empty window
    // has one or two), and two captures in a row are the same.
    const std::string screenshot = (fs::temp_directory_path() / "kelvara-time-program-window.png").string();
    int rc = -1;
    std::string colours, signature, previous;
    EXPECT_TRUE(testing::wait_until(
        [&] {
            testing::shell("import -window " + window + " " + screenshot, &rc);
            previous = signature;
            signature = testing::shell("identify -format '%k %#' " + screenshot + " 2>/dev/null");
            colours = signature.substr(0, signature.find(' '));
            return rc == 0 && std::atoi(colours.c_str()) >= 64 && signature == previous;
        },
        testing::kPatience))
        << "import: " << rc << ", colours: " << colours;

    // No OpenGL driver (with Mesa, libLLVM) in the program's own process:
    // only the web view's web process draws.
    const std::string maps = testing::read_whole_file("/proc/" + std::to_string(pid) + "/maps");
    EXPECT_EQ(maps.find("_dri.so"), std::string::npos);
    EXPECT_EQ(maps.find("libLLVM"), std::string::npos);
    // Nor the HTTP client or the headless bridge's server, with their TLS and
    // directory libraries: they load at their first use, and nothing here has
    // made or served a request.
    EXPECT_EQ(maps.find("libcurl"), std::string::npos);
    EXPECT_EQ(maps.find("libmicrohttpd"), std::string::npos);

    // The whole program's memory with its window shown.
    const auto pss = tree_pss_mb(pid);
    double total = 0;
    std::string parts;
    for (const auto& [name, mb] : pss) {
        total += mb;
        parts += " " + name + "=" + std::to_string(static_cast<int>(mb + 0.5));
    }

    // The tray over D-Bus: the menu as built, and a click.
    testing::TrayMenu tray(pid);
    ASSERT_TRUE(tray.found());
    auto entries = tray.entries();
    std::vector<std::string> labels;
    for (const auto& e : entries) labels.push_back(e.label);
    ASSERT_EQ(labels.size(), 13u);
    EXPECT_EQ(labels[0], "Tracking");
    EXPECT_EQ(entries[0].toggle_state, 1);
    // The page's first tray snapshot may already have added its planned length.
    EXPECT_EQ(labels[5].rfind("Start focus session", 0), 0u) << labels[5];
    EXPECT_EQ(labels[12], "Quit Kelvara Time");

    // The close button hides to the tray; the tray's focus item brings the window back.
    request_close(window);
    EXPECT_TRUE(testing::wait_until([&] { return visible_windows_of(pid).empty(); }, testing::kPatience));
    EXPECT_TRUE(tray.click(entries[5].id));
    EXPECT_TRUE(testing::wait_until([&] { return !visible_windows_of(pid).empty(); }, testing::kPatience));

    // Hidden again, Ctrl+Shift+F brings it back.
    request_close(window);
    EXPECT_TRUE(testing::wait_until([&] { return visible_windows_of(pid).empty(); }, testing::kPatience));
    testing::shell("xdotool key ctrl+shift+f");
    EXPECT_TRUE(testing::wait_until([&] { return !visible_windows_of(pid).empty(); }, testing::kPatience));

    // A second launch hands its arguments over and ends with status 0.
    testing::ChildProcess second;
    ASSERT_TRUE(second.start({KELVARA_BINARY, "--show"}, env.vars(), env.dir() / "out2", env.dir() / "err2"));
    EXPECT_EQ(second.wait_exit(testing::kPatience), 0) << testing::read_whole_file(env.dir() / "err2");
    EXPECT_TRUE(program.running());

    // The tray's quit ends the program through its orderly stop.
    entries = tray.entries();
    ASSERT_EQ(entries.size(), 13u);
    EXPECT_TRUE(tray.click(entries[12].id));
    EXPECT_EQ(program.wait_exit(testing::kPatience), 0) << testing::read_whole_file(env.dir() / "err");
    EXPECT_TRUE(fs::exists(env.data_dir() / ".window-state.json"));
    EXPECT_TRUE(fs::exists(env.home() / ".local/share/applications/kelvara-time.desktop"));

    std::printf("screenshot of the program's window: %s\n", screenshot.c_str());
    std::printf("page loaded %s ms after the program started (this build)\n", loaded_ms.c_str());
    std::printf("memory with the window shown: %.0f MB PSS (%s )\n", total, parts.c_str());
}

}  // namespace
}  // namespace kelvara
