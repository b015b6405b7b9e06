// Choices in the native tray menu reach the page in the desktop back end's
// own web view (WebKitGTK), in the whole program as `run` assembles it: the
// menu is clicked over D-Bus as a StatusNotifier host clicks it, and the page
// shows the tab of the command and carries it out, which the tray's own
// texts show once the store has changed. Saves a screenshot of each tab a
// click opened and prints its path. Needs DISPLAY, a session bus and a
// StatusNotifier watcher (scripts/with-session starts none; the test starts
// one); the sync choice needs the build's server port free as well
// (scripts/with-netns). Skipped otherwise.
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "config/app_config.h"
#include "shell/gtk/tray_bus.h"
#include "testing/fake_xdg_open.h"
#include "testing/no_copy.h"
#include "shell/gtk/desktop_program.h"  // last: it brings GDK's X11 macros

namespace kelvara {
namespace {

namespace fs = std::filesystem;
using testing::Driver;

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// Programs the page opens (the dashboard in the browser) are the stand-in's
// while this lives: xdg-open is looked up on PATH, where the stand-in comes
// first.
class FakeXdgOpenOnPath : testing::NoCopy {
public:
    explicit FakeXdgOpenOnPath(const fs::path& dir) : script_(dir / "xdg-open") {
        fs::create_symlink(testing::fake_xdg_open(dir), script_);
        const char* path = std::getenv("PATH");
        if (path) old_path_ = path;
        setenv("PATH", (dir.string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    }
    ~FakeXdgOpenOnPath() {
        if (old_path_) setenv("PATH", old_path_->c_str(), 1);
        else unsetenv("PATH");
    }

    // What it was asked to open, one argument a line, once it has run.
    std::string run() {
        EXPECT_TRUE(testing::eventually([&] { return fs::exists(script_.string() + ".out"); }));
        return testing::fake_xdg_open_run(script_);
    }

private:
    fs::path script_;
    std::optional<std::string> old_path_;
};

struct TrayChoice {
    const char* item;        // the menu item, by the start of its label
    const char* tab_before;  // the tab the user has open
    const char* tab_after;   // the tab the page shows after the choice
    const char* item_after;  // the item's label once the command has run, when it changes
    bool window_hidden;      // the window is hidden to the tray when the choice is made
};

// In order: each row starts from what the rows before it left.
constexpr TrayChoice kTabChoices[] = {
    {"Start focus session", "Today", "Focus", "End focus session", false},
    {"End focus session", "Timer", "Focus", "Start focus session", false},
    {"Start timer", "Today", "Timer", "Stop timer", true},
    {"Stop timer", "Settings", "Timer", "Start timer", false},
    {"Privacy exclusions", "Today", "Settings", nullptr, true},
};

// "Start focus session" -> "start-focus-session", for file names.
std::string slug(std::string text) {
    for (char& c : text) c = c == ' ' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool window_visible(Driver& d) {
    return d.on_main([&d] { return d.app().get_window("main")->is_visible().value_or(false); });
}

// Opens `tab` in the page, makes the choice from the tray (the window hidden
// first when asked) and waits until the page shows `tab_after`; false, with
// the failure reported, when it does not.
bool choose(Driver& d, const testing::TrayMenu& tray, const TrayChoice& c) {
    EXPECT_EQ(d.js_until(testing::open_tab(c.tab_before), "true"), "true") << c.item;
    if (c.window_hidden) {
        d.on_main([&d] { (void)d.app().get_window("main")->hide(); });
        EXPECT_EQ(d.js_until("return document.visibilityState;", R"("hidden")"), R"("hidden")") << c.item;
    }
    const auto entry = tray.entry(c.item);
    EXPECT_TRUE(entry && entry->enabled) << c.item;
    if (!entry || !tray.click(entry->id)) return false;
    // The tray's choices bring the window up before the page acts.
    if (c.window_hidden) {
        EXPECT_TRUE(testing::eventually([&d] { return window_visible(d); })) << c.item;
    }
    const std::string shown = d.js_until(testing::kActiveTab, quoted(c.tab_after));
    EXPECT_EQ(shown, quoted(c.tab_after)) << c.item << " chosen on the " << c.tab_before << " tab";
    return shown == quoted(c.tab_after);
}

TEST(DesktopTray, EachChoiceOpensItsTabAndTheOthersKeepIt) {
    if (auto why = testing::no_desktop_session()) GTEST_SKIP() << *why;
    testing::TrayHost host;
    if (!host.available()) GTEST_SKIP() << "no StatusNotifier watcher (haskell-status-notifier-item-utils)";
    testing::ShellEnv env;
    FakeXdgOpenOnPath opener(env.dir());

    testing::run_desktop_program(env, [&](Driver& d) {
        testing::TrayMenu tray(getpid());
        ASSERT_TRUE(tray.found()) << env.log();
        // The page hears the tray's commands once its first render's effects
        // have run, which set up its listeners and its polls: its tracking pill
        // then shows the polled state, not the one it starts with. A click
        // before that is not heard. (The tray's planned length is no sign: the
        // first-run document before the reload sends its snapshot too.)
        EXPECT_EQ(d.js_until("return document.querySelector('.tracking-pill')?.textContent ?? null;", R"("Tracking")"),
                  R"("Tracking")");
        // Signed out, there is nothing to sync.
        EXPECT_TRUE(testing::eventually([&] {
            const auto sync = tray.entry("Sync now");
            return sync && !sync->enabled;
        }));

        for (const TrayChoice& c : kTabChoices) {
            if (!choose(d, tray, c)) continue;
            if (c.item_after) {
                // The command ran: the store changed and the tray was refreshed from it.
                EXPECT_TRUE(testing::eventually([&] { return tray.entry(c.item_after).has_value(); }))
                    << c.item << " did not lead to " << c.item_after;
            }
            testing::save_screenshot(d, "desktop-tray-" + slug(c.tab_after) + "-after-" + slug(c.item),
                                     "the " + std::string(c.tab_after) + " tab after the tray's " + c.item);
        }

        // "Open dashboard" opens the dashboard in the browser, shows no
        // failure in the footer and leaves the tab as it was.
        ASSERT_EQ(d.js_until(testing::open_tab("Focus"), "true"), "true");
        auto dashboard = tray.entry("Open dashboard");
        ASSERT_TRUE(dashboard);
        ASSERT_TRUE(tray.click(dashboard->id));
        EXPECT_EQ(opener.run(), std::string(build_dashboard_origin()) + "\n");
        EXPECT_EQ(d.js(testing::kActiveTab).value_or(""), quoted("Focus"));
        // The footer's own line, not one of the opener's failure texts.
        EXPECT_EQ(d.js("return document.querySelector('.panel__footer-text')?.textContent.startsWith('Never synced · ');")
                      .value_or(""),
                  "true");

        // "Tracking" pauses tracking: the tray's check goes off and the page's
        // pill follows, on the tab the user had open.
        ASSERT_EQ(d.js_until(testing::open_tab("Timer"), "true"), "true");
        auto tracking = tray.entry("Tracking");
        ASSERT_TRUE(tracking);
        EXPECT_EQ(tracking->toggle_state, 1);
        ASSERT_TRUE(tray.click(tracking->id));
        EXPECT_TRUE(testing::eventually([&] {
            const auto now = tray.entry("Tracking");
            return now && now->toggle_state == 0;
        }));
        EXPECT_EQ(d.js_until("return document.querySelector('.tracking-pill')?.textContent ?? null;", R"("Paused")"),
                  R"("Paused")");
        EXPECT_EQ(d.js(testing::kActiveTab).value_or(""), quoted("Timer"));
        EXPECT_TRUE(window_visible(d));
    });
}

TEST(DesktopTray, SyncOpensSettingsAndSyncsOnceSignedIn) {
    if (auto why = testing::no_desktop_session()) GTEST_SKIP() << *why;
    testing::TrayHost host;
    if (!host.available()) GTEST_SKIP() << "no StatusNotifier watcher (haskell-status-notifier-item-utils)";
    testing::AccountServer server;
    if (!server) GTEST_SKIP() << server.why();

    testing::ShellEnv env;
    testing::run_desktop_program(env, [&](Driver& d) {
        testing::TrayMenu tray(getpid());
        ASSERT_TRUE(tray.found()) << env.log();
        ASSERT_NO_FATAL_FAILURE(testing::sign_in(d)) << env.log();
        // Signed in and registered, the page's snapshot makes the item choosable.
        EXPECT_TRUE(testing::eventually([&] {
            const auto sync = tray.entry("Sync now");
            return sync && sync->enabled;
        }));

        // Once the sign-in's own refreshes are over (a choice made meanwhile
        // only opens the tab), which the Settings button shows.
        EXPECT_EQ(d.js_until(testing::kSyncNowReady, "true"), "true");
        ASSERT_EQ(d.js(testing::kSyncedMessage).value_or(""), "false");
        server->clear_requests();
        EXPECT_TRUE(choose(d, tray, {"Sync now", "Today", "Settings", nullptr, false}));
        EXPECT_EQ(d.js_until(testing::kSyncedMessage, "true"), "true") << env.log();
        EXPECT_FALSE(server->requests().empty()) << "the sync reached no server";
        testing::save_screenshot(d, "desktop-tray-settings-after-sync-now", "the Settings tab after the tray's Sync now");
    });
}

}  // namespace
}  // namespace kelvara
