// The page's Today, Focus and Timer screens in the desktop back end's own web
// view (WebKitGTK), in the whole program assembled as `run` assembles it (real
// set-up, tracker and store, the session's keyring). Each screen is opened
// from its tab, shows the parts that only it draws, and is saved as a
// screenshot under build/e2e-shots/ with its path printed, to be looked at.
// Needs DISPLAY and a session bus (scripts/with-session); skipped without.
#include <cctype>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "shell/gtk/desktop_program.h"  // last: it brings GDK's X11 macros

namespace kelvara {
namespace {

using testing::Driver;

struct ScreenCase {
    const char* tab;
    // Parts that only this screen draws, as CSS selectors.
    const char* marks;
};

constexpr ScreenCase kScreens[] = {
    {"Today", ".pulse-ring, .ribbon__axis, .card"},
    {"Focus", ".focus-start, .blocklist"},
    {"Timer", ".field select, .field input"},
};

TEST(DesktopScreens, TodayFocusAndTimerShowInTheWebView) {
    if (auto why = testing::no_desktop_session()) GTEST_SKIP() << *why;
    testing::ShellEnv env;
    testing::run_desktop_program(env, [&](Driver& d) {
        std::set<std::string> pictures;
        for (const ScreenCase& screen : kScreens) {
            const std::string tab = screen.tab;
            EXPECT_EQ(d.js_until(testing::open_tab(tab), "true"), "true") << tab;
            // Every part of the screen is there and has a size.
            const std::string drawn = std::string("return [...document.querySelectorAll('") + screen.marks +
                                      "')].filter((e) => e.getBoundingClientRect().height > 0).length;";
            // The screen draws its parts once its first reads have answered:
            // counted once each kind is there.
            const std::string marks = screen.marks;
            const std::string wanted = d.js_until(
                "const marks = '" + marks + "'; return marks.split(', ').every((m) => document.querySelector(m))"
                " ? document.querySelectorAll(marks).length : 0;",
                [](const std::string& n) { return !n.empty() && n != "0"; });
            EXPECT_NE(wanted, "0") << tab;
            EXPECT_EQ(d.js_until(drawn, wanted), wanted) << tab;

            std::string name = tab;
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            pictures.insert(
                testing::save_screenshot(d, "desktop-" + name, "the " + tab + " screen in the desktop web view"));
        }
        EXPECT_EQ(pictures.size(), std::size(kScreens)) << "two screens drew the same picture";
    });
}

}  // namespace
}  // namespace kelvara
