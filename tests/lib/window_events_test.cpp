// Closing the window with and without a tray, the focus shortcut, and the one
// routine that brings the window up for links and launch arguments.
#include <gtest/gtest.h>

#include "tray_world.h"

namespace kelvara {
namespace {

using namespace std::chrono_literals;
using testing::TrayWorld;

// Drives a whole fake program through TrayWorld and checks what the window was told to do and
// which events the page got. Most tests act in one step of run and check in the next, because what
// a step posts is handled before the following step starts. Requests made through the headless
// application reach the handlers by the hooks TrayWorld installed; other tests call the handlers
// directly. This accelerator has to equal the one TrayWorld registers.
const Accelerator kFocusShortcut = *parse_accelerator("CmdOrCtrl+Shift+F");

TEST(WindowEvents, CloseWithATrayHidesAndTellsThePage) {
    // The tracker runs so that the last check can tell hiding from ending.
    TrayWorld world({.tray = true, .track = true});
    world.run({
        [&] { world.headless_app().request_close("main"); },
        [&] {
            auto window = world.headless_app().main_window();
            EXPECT_FALSE(window->visible());
            EXPECT_FALSE(window->closed());
            // Exactly one call: the close request becomes a hide and nothing else touches the
            // window.
            EXPECT_EQ(window->calls(), std::vector<std::string>{"hide"});
            EXPECT_EQ(world.headless_app().emitted(),
                      (std::vector<EmittedEvent>{{"window://hidden-to-tray", "null"}}));
            EXPECT_TRUE(is_running(*world.state->tracker));  // the program and its workers go on
        },
    });
}

TEST(WindowEvents, CloseWithoutATrayEndsTheProgram) {
    TrayWorld world({.tray = false, .track = true});
    const int status = world.run({
        [&] {
            // The tracker must be asleep on its clock before time moves, so that the 45 s pass
            // during its wait. A failed ASSERT leaves only this step, not the test.
            ASSERT_TRUE(world.tracker_clock->wait_for_sleepers(1, 5s));
            world.tracker_clock->advance(45s);
            world.headless_app().request_close("main");
        },
        [&] { ADD_FAILURE() << "the program went on after its only window closed"; },
    });
    // The run ends by itself with status 0; the second step must never be reached.
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(world.headless_app().main_window()->closed());
    EXPECT_TRUE(world.headless_app().emitted().empty());
    EXPECT_TRUE(world.exit_hook_ran);
    ASSERT_EQ(world.stored_blocks().size(), 1u);  // the exit hook stored the open block
    // The block ends at the moment of closing, 09:00:45.
    EXPECT_EQ(world.stored_blocks()[0].end_time, format_time(testing::kT0 + 45s));
}

TEST(WindowEvents, OtherWindowEventsAreLeftAlone) {
    TrayWorld world;
    world.run({[&] {
        WindowEvent destroyed;
        destroyed.kind = WindowEvent::Kind::Destroyed;
        // Called directly with a kind other than a close request; the handler must neither touch
        // the window nor send an event.
        on_window_event(*world.app, *world.headless_app().main_window(), destroyed);
        EXPECT_TRUE(world.headless_app().main_window()->calls().empty());
        EXPECT_TRUE(world.headless_app().emitted().empty());
    }});
}

TEST(WindowEvents, TheShortcutActsOnThePressOnly) {
    TrayWorld world;
    auto window = [&] { return world.headless_app().main_window(); };
    world.run({
        [&] {
            (void)window()->hide();
            window()->minimize();
            world.headless_app().press_shortcut(kFocusShortcut, ShortcutState::Pressed);
        },
        [&] {
            // The first "hide" is the test's own; minimize leaves no entry in this list.
            EXPECT_EQ(window()->calls(), (std::vector<std::string>{"hide", "show", "set_focus"}));
            EXPECT_TRUE(window()->visible());
            EXPECT_TRUE(window()->minimized());  // not unminimized by the shortcut
            EXPECT_EQ(world.headless_app().emitted(),
                      (std::vector<EmittedEvent>{{"tray://command", "\"focus\""}}));
            world.headless_app().press_shortcut(kFocusShortcut, ShortcutState::Released);
        },
        [&] {
            // Both counts are the same as before the release.
            EXPECT_EQ(window()->calls().size(), 3u);
            EXPECT_EQ(world.headless_app().emitted().size(), 1u);
        },
    });
}

TEST(WindowEvents, WithoutTheWindowTheShortcutOnlySendsTheWord) {
    // Before the program runs there is no window "main".
    TrayWorld world;
    ASSERT_FALSE(world.app->get_window("main"));
    on_focus_shortcut(*world.app, kFocusShortcut, ShortcutState::Pressed);
    // Neither routine may fail or send anything without a window, so the list below holds just the
    // shortcut's event.
    show_main_window(*world.app);
    show_main_window_from_tray(*world.app);
    EXPECT_EQ(world.headless_app().emitted(), (std::vector<EmittedEvent>{{"tray://command", "\"focus\""}}));
}

TEST(WindowEvents, ShowMainWindowShowsUnminimizesAndFocuses) {
    TrayWorld world;
    world.run({[&] {
        auto window = world.headless_app().main_window();
        (void)window->hide();
        window->minimize();
        show_main_window(*world.app);
        // Unlike the shortcut, this routine also unminimizes, after showing and before focusing,
        // and it sends the page no event.
        EXPECT_EQ(window->calls(), (std::vector<std::string>{"hide", "show", "unminimize", "set_focus"}));
        EXPECT_TRUE(window->visible());
        EXPECT_FALSE(window->minimized());
        EXPECT_TRUE(window->focused());
        EXPECT_TRUE(world.headless_app().emitted().empty());
    }});
}

}  // namespace
}  // namespace kelvara
