// The whole program on the desktop back end, assembled as `run` assembles it
// (the real set-up with the tracker on this display, the keyring of the
// session, the command dispatcher) and showing the embedded page: the window
// shows the page's root with its tabs and the tracking pill from the real
// tracker. Saves a screenshot of the window and prints its path. Needs DISPLAY
// and a session bus (scripts/with-session); skipped without a display.
#include <filesystem>

#include <gtest/gtest.h>

#include "gtk/gtk_harness.h"
#include "shell/shell_test_env.h"

// Last: GDK's X11 macros must not meet GoogleTest's headers.
#include <gdk/gdkx.h>

// Leak checking is off in this test program (gtk_app_test.cpp says why).

namespace kelvara {
namespace {

namespace fs = std::filesystem;
using testing::Driver;

TEST(DesktopRoot, TheWindowShowsTheRootWithItsTabsAndTheTrackerState) {
    if (!testing::have_display() || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
        GTEST_SKIP() << "needs a desktop session (run under scripts/with-session)";
    testing::DisplayInputLock input;  // the program grabs Ctrl+Shift+F
    testing::ShellEnv env;

    auto app = testing::build_desktop_program(env);
    ASSERT_TRUE(app) << app.error();

    const fs::path shot = fs::path(KELVARA_SOURCE_DIR) / "build" / "e2e-shots" / "desktop-root.png";
    testing::run_app(
        **app,
        [&](Driver& d) {
            ASSERT_TRUE(d.wait_for_page()) << env.log();
            ASSERT_TRUE(testing::skip_first_run(d));
            const std::string tabs = d.js_until(
                "return [...document.querySelectorAll('.panel__tabs .tab')].map((t) => t.textContent);",
                R"(["Today","Focus","Timer","Settings"])");
            EXPECT_EQ(tabs, R"(["Today","Focus","Timer","Settings"])") << env.log();
            // The pill from the tracker's real state: tracking starts with the program.
            EXPECT_EQ(d.js_until("return document.querySelector('.tracking-pill')?.textContent ?? null;",
                                 R"("Tracking")"),
                      R"("Tracking")");

            const unsigned long xid = d.on_main([&d] {
                GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(d.app().main_window()->gtk_window()));
                return window ? GDK_WINDOW_XID(window) : 0ul;
            });
            ASSERT_NE(xid, 0u);
            fs::create_directories(shot.parent_path());
            // Once drawn: two captures in a row are the same.
            std::string previous, signature;
            int rc = -1;
            EXPECT_TRUE(testing::eventually([&] {
                testing::shell("import -window " + std::to_string(xid) + " " + shot.string(), &rc);
                previous = signature;
                signature = testing::shell("identify -format '%#' " + shot.string() + " 2>/dev/null");
                return rc == 0 && !signature.empty() && signature == previous;
            })) << "import: " << rc;
            std::printf("screenshot: %s\n", shot.c_str());
        },
        on_run_event);
}

}  // namespace
}  // namespace kelvara
