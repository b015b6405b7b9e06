// The whole program on the desktop back end, assembled as `run` assembles it
// (the real set-up with the tracker on this display, the keyring of the
// session, the command dispatcher) and showing the embedded page: the window
// shows the page's root with its tabs and the tracking pill from the real
// tracker, and the page stops polling while the window is hidden to the tray.
// Saves a screenshot of the window and prints its path. Needs DISPLAY and a
// session bus (scripts/with-session); skipped without a display.
#include <chrono>
#include <filesystem>
#include <thread>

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

TEST(DesktopRoot, TheWindowShowsTheRootAndItPollsOnlyWhileShown) {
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

            // Hidden to the tray, the page is hidden for real and polls nothing;
            // shown again, it polls at once. The page's calls are counted on
            // their way into the bridge.
            ASSERT_TRUE(d.js(R"(
                const handlers = Object.getPrototypeOf(window.webkit.messageHandlers.kelvara);
                const post = handlers.postMessage;
                window.__calls = [];
                handlers.postMessage = function (message) {
                    window.__calls.push(JSON.parse(message).command);
                    return post.call(this, message);
                };)"));
            const auto polls = [&d] {
                return d.js("return window.__calls.filter((c) => c === 'get_tracking_status').length;").value_or("?");
            };
            EXPECT_NE(d.js_until("return window.__calls.length > 0;", "true"), "false") << "no call was seen";
            d.on_main([&d] { (void)d.app().get_window("main")->hide(); });
            EXPECT_EQ(d.js_until("return document.visibilityState;", R"("hidden")"), R"("hidden")");
            std::this_thread::sleep_for(std::chrono::milliseconds(500));  // a poll already on its way
            ASSERT_TRUE(d.js("window.__calls = [];"));
            std::this_thread::sleep_for(std::chrono::seconds(5));
            EXPECT_EQ(d.js("return window.__calls;").value_or("?"), "[]");
            d.on_main([&d] { (void)d.app().get_window("main")->show(); });
            EXPECT_EQ(d.js_until("return document.visibilityState;", R"("visible")"), R"("visible")");
            EXPECT_EQ(d.js_until("return window.__calls.includes('get_tracking_status');", "true",
                                 std::chrono::seconds(5)),
                      "true")
                << polls();
        },
        on_run_event);
}

}  // namespace
}  // namespace kelvara
