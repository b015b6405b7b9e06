// The whole program on the desktop back end, assembled as `run` assembles it
// (the real set-up with the tracker on this display, the keyring of the
// session, the command dispatcher) and showing the embedded page: the window
// shows the page's root with its tabs and the tracking pill from the real
// tracker, and the page stops polling while the window is hidden to the tray.
// Saves a screenshot of the window and prints its path. Needs DISPLAY and a
// session bus (scripts/with-session); skipped without a display.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "shell/gtk/desktop_program.h"  // last: it brings GDK's X11 macros

// Leak checking is off in this test program (gtk_app_test.cpp says why).

namespace kelvara {
namespace {

using testing::Driver;

TEST(DesktopRoot, TheWindowShowsTheRootAndItPollsOnlyWhileShown) {
    if (auto why = testing::no_desktop_session()) GTEST_SKIP() << *why;
    testing::ShellEnv env;
    testing::run_desktop_program(env, [&](Driver& d) {
        const std::string tabs = d.js_until(
            "return [...document.querySelectorAll('.panel__tabs .tab')].map((t) => t.textContent);",
            R"(["Today","Focus","Timer","Settings"])");
        EXPECT_EQ(tabs, R"(["Today","Focus","Timer","Settings"])") << env.log();
        // The pill from the tracker's real state: tracking starts with the program.
        EXPECT_EQ(d.js_until("return document.querySelector('.tracking-pill')?.textContent ?? null;", R"("Tracking")"),
                  R"("Tracking")");
        testing::save_screenshot(d, "desktop-root", "the page's root in the desktop web view");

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
        EXPECT_EQ(d.js_until("return window.__calls.includes('get_tracking_status');", "true", std::chrono::seconds(5)),
                  "true")
            << polls();
    });
}

}  // namespace
}  // namespace kelvara
