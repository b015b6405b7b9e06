// Signing in and syncing once from the Settings screen in the desktop back
// end's own web view (WebKitGTK), in the whole program as `run` assembles it,
// against the test sync server on the origin compiled into the build. Saves a
// screenshot of the signed-in Settings screen and prints its path. Needs
// DISPLAY, a session bus (scripts/with-session) and the build's server port
// free (scripts/with-netns); skipped otherwise.
#include <string>

#include <gtest/gtest.h>

#include "shell/gtk/desktop_program.h"  // last: it brings GDK's X11 macros

namespace kelvara {
namespace {

using testing::Driver;

TEST(DesktopAccount, SignInAndSyncOnceInTheWebView) {
    if (auto why = testing::no_desktop_session()) GTEST_SKIP() << *why;
    testing::AccountServer server;
    if (!server) GTEST_SKIP() << server.why();

    testing::ShellEnv env;
    testing::run_desktop_program(env, [&](Driver& d) {
        ASSERT_NO_FATAL_FAILURE(testing::sign_in(d)) << env.log();

        EXPECT_EQ(d.js_until(testing::click_button("Sync now"), "true"), "true");
        ASSERT_EQ(d.js_until(testing::kSyncedMessage, "true"), "true") << env.log();
        // The run has ended once its button is back.
        EXPECT_EQ(d.js_until(testing::kSyncNowReady, "true"), "true");

        const nlohmann::json state = server->control("GET", std::string("/state?email=") + testing::kAccountEmail);
        EXPECT_EQ(state["users"][0]["devices"].size(), 1u);

        EXPECT_TRUE(d.js("document.querySelector('.panel__body')?.scrollTo(0, 0); return true;"));
        testing::save_screenshot(d, "desktop-settings-signed-in", "the signed-in Settings screen in the desktop web view");
    });
}

}  // namespace
}  // namespace kelvara
