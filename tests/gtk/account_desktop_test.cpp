// Signing in and syncing once from the Settings screen in the desktop back
// end's own web view (WebKitGTK), in the whole program as `run` assembles it,
// against the test sync server on the origin compiled into the build. Saves a
// screenshot of the signed-in Settings screen and prints its path. Needs
// DISPLAY, a session bus (scripts/with-session) and the build's server port
// free (scripts/with-netns); skipped otherwise.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "gtk/gtk_harness.h"
#include "shell/shell_test_env.h"
#include "testing/sync_server_process.h"

// Last: GDK's X11 macros must not meet GoogleTest's headers.
#include <gdk/gdkx.h>

namespace kelvara {
namespace {

namespace fs = std::filesystem;
using testing::Driver;

int compiled_server_port() {
    const std::string origin = KELVARA_SERVER_ORIGIN;
    const auto colon = origin.rfind(':');
    return colon == std::string::npos ? 0 : std::stoi(origin.substr(colon + 1));
}

// Types into a React-controlled input the way a key press would reach it.
std::string fill(const std::string& selector, const std::string& value) {
    return "const input = document.querySelector('" + selector + "');"
           "const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;"
           "setter.call(input, '" + value + "');"
           "input.dispatchEvent(new Event('input', { bubbles: true })); return true;";
}

std::string click_button(const std::string& text) {
    return "const b = [...document.querySelectorAll('button')].find((x) => x.textContent.trim() === '" + text +
           "'); if (!b || b.disabled) return false; b.click(); return true;";
}

TEST(DesktopAccount, SignInAndSyncOnceInTheWebView) {
    if (!testing::have_display() || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
        GTEST_SKIP() << "needs a desktop session (run under scripts/with-session)";
    if (testing::shell("command -v import").empty()) GTEST_SKIP() << "ImageMagick's import is missing";
    std::unique_ptr<testing::SyncServerProcess> server;
    try {
        server = std::make_unique<testing::SyncServerProcess>(testing::sync_server_script(), compiled_server_port());
    } catch (const std::exception& e) {
        GTEST_SKIP() << "the build's server port is taken (run under scripts/with-netns): " << e.what();
    }
    server->seed_user({{"email", "ann@example.org"}, {"password", "correct horse"}, {"name", "Ann Lee"}});

    testing::DisplayInputLock input;  // the program grabs Ctrl+Shift+F
    testing::ShellEnv env;
    auto app = testing::build_desktop_program(env);
    ASSERT_TRUE(app) << app.error();

    const fs::path shot = fs::path(KELVARA_SOURCE_DIR) / "build" / "e2e-shots" / "desktop-settings-signed-in.png";
    testing::run_app(
        **app,
        [&](Driver& d) {
            ASSERT_TRUE(d.wait_for_page()) << env.log();
            ASSERT_TRUE(testing::skip_first_run(d));
            // Clicked until it holds: the first click may meet the page before its reload.
            const std::string open = "const tab = [...document.querySelectorAll('.panel__tabs .tab')]"
                                     ".find((t) => t.textContent === 'Settings'); tab?.click();"
                                     "return document.querySelector('input[type=email]') !== null;";
            ASSERT_EQ(d.js_until(open, "true"), "true") << env.log();
            for (const auto& [selector, value] : {std::pair{"input[type=email]", "ann@example.org"},
                                                  std::pair{"input[type=password]", "correct horse"}}) {
                const auto typed = d.js(fill(selector, value));
                ASSERT_TRUE(typed) << typed.error();
            }
            EXPECT_EQ(d.js_until(click_button("Sign in"), "true"), "true");
            const std::string signed_in =
                "return document.querySelector('.msg--ok')?.textContent.startsWith("
                "'Signed in. This device is registered as') ?? false;";
            ASSERT_EQ(d.js_until(signed_in, "true"), "true") << env.log();

            EXPECT_EQ(d.js_until(click_button("Sync now"), "true"), "true");
            const std::string synced =
                "const t = document.querySelector('.msg--ok')?.textContent ?? '';"
                "return t.startsWith('Synced') || t.startsWith('Nothing to sync.');";
            ASSERT_EQ(d.js_until(synced, "true"), "true") << env.log();
            // The run has ended once its button is back.
            EXPECT_EQ(d.js_until("return [...document.querySelectorAll('button')].some((b) => "
                                 "b.textContent === 'Sync now' && !b.disabled);",
                                 "true"),
                      "true");

            const nlohmann::json state = server->control("GET", "/state?email=ann@example.org");
            EXPECT_EQ(state["users"][0]["devices"].size(), 1u);

            const unsigned long xid = d.on_main([&d] {
                GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(d.app().main_window()->gtk_window()));
                return window ? GDK_WINDOW_XID(window) : 0ul;
            });
            ASSERT_NE(xid, 0u);
            EXPECT_TRUE(d.js("document.querySelector('.panel__body')?.scrollTo(0, 0); return true;"));
            fs::create_directories(shot.parent_path());
            std::string previous, signature;
            int rc = -1;
            EXPECT_TRUE(testing::eventually([&] {
                testing::shell("import -window " + std::to_string(xid) + " " + shot.string(), &rc);
                previous = signature;
                signature = testing::shell("identify -format '%#' " + shot.string() + " 2>/dev/null");
                return rc == 0 && !signature.empty() && signature == previous;
            }));
            std::printf("screenshot of the signed-in Settings screen in the desktop web view: %s\n", shot.c_str());
        },
        on_run_event);
}

}  // namespace
}  // namespace kelvara
