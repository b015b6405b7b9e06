// The page's Today, Focus and Timer screens in the desktop back end's own web
// view (WebKitGTK), in the whole program assembled as `run` assembles it (real
// set-up, tracker and store, the session's keyring). Each screen is opened
// from its tab, shows the parts that only it draws, and is saved as a
// screenshot under build/e2e-shots/ with its path printed, to be looked at.
// Needs DISPLAY and a session bus (scripts/with-session); skipped without.
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "gtk/gtk_harness.h"
#include "app/entry.h"
#include "shell/shell_test_env.h"

// Last: GDK's X11 macros must not meet GoogleTest's headers.
#include <gdk/gdkx.h>

namespace kelvara {
namespace {

namespace fs = std::filesystem;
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

// The window's picture once drawn: two captures in a row are the same.
std::string capture(unsigned long xid, const fs::path& file) {
    std::string previous, signature;
    int rc = -1;
    EXPECT_TRUE(testing::eventually([&] {
        testing::shell("import -window " + std::to_string(xid) + " " + file.string(), &rc);
        previous = signature;
        signature = testing::shell("identify -format '%#' " + file.string() + " 2>/dev/null");
        return rc == 0 && !signature.empty() && signature == previous;
    })) << "import: " << rc;
    return signature;
}

TEST(DesktopScreens, TodayFocusAndTimerShowInTheWebView) {
    if (!testing::have_display() || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
        GTEST_SKIP() << "needs a desktop session (run under scripts/with-session)";
    if (testing::shell("command -v import").empty()) GTEST_SKIP() << "ImageMagick's import is missing";
    testing::DisplayInputLock input;  // the program grabs Ctrl+Shift+F
    testing::ShellEnv env;

    GtkOptions options;
    options.register_url_handler = false;
    AppBuilder builder([options](AppParts parts) { return build_gtk_app(std::move(parts), options); });
    builder.env(env.lookup()).args({"kelvara-time"}).handle_exit_signals(false);
    ASSERT_TRUE(assemble_app(builder));
    auto built = build_app(builder, [] { return build_app_context(embedded_page_files()); });
    ASSERT_TRUE(built) << built.error();
    ASSERT_TRUE(built->app) << "ended early";

    const fs::path shots = fs::path(KELVARA_SOURCE_DIR) / "build" / "e2e-shots";
    fs::create_directories(shots);
    testing::run_app(
        *built->app,
        [&](Driver& d) {
            ASSERT_TRUE(d.wait_for_page()) << env.log();
            // Past the first-run screen, as after its continue button.
            ASSERT_TRUE(d.js("localStorage.setItem('kelvaratime.firstRunSeen', '1'); location.reload();"));
            ASSERT_EQ(d.js_until("return document.querySelectorAll('.panel__tabs .tab').length;", "4"), "4")
                << env.log();
            const unsigned long xid = d.on_main([&d] {
                GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(d.app().main_window()->gtk_window()));
                return window ? GDK_WINDOW_XID(window) : 0ul;
            });
            ASSERT_NE(xid, 0u);

            std::set<std::string> pictures;
            for (const ScreenCase& screen : kScreens) {
                const std::string tab = screen.tab;
                const std::string open = "const tab = [...document.querySelectorAll('.panel__tabs .tab')]"
                                         ".find((t) => t.textContent === '" + tab + "'); tab?.click();"
                                         "return tab?.classList.contains('tab--active') ?? false;";
                EXPECT_EQ(d.js_until(open, "true"), "true") << tab;
                // Every part of the screen is there and has a size.
                const std::string drawn = std::string("return [...document.querySelectorAll('") + screen.marks +
                                          "')].filter((e) => e.getBoundingClientRect().height > 0).length;";
                const std::string wanted =
                    d.js(std::string("return document.querySelectorAll('") + screen.marks + "').length;").value_or("");
                EXPECT_NE(wanted, "0") << tab;
                EXPECT_EQ(d.js_until(drawn, wanted), wanted) << tab;

                std::string name = tab;
                for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                const fs::path shot = shots / ("desktop-" + name + ".png");
                pictures.insert(capture(xid, shot));
                std::printf("screenshot of the %s screen in the desktop web view: %s\n", tab.c_str(), shot.c_str());
            }
            EXPECT_EQ(pictures.size(), std::size(kScreens)) << "two screens drew the same picture";
        },
        on_run_event);
}

}  // namespace
}  // namespace kelvara
