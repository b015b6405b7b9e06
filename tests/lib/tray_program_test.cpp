// The tray inside a running program: how it is built, what a refresh reads
// from the store, what each menu choice does, quitting, and the tray thread.
#include <gtest/gtest.h>

#include "db/app_meta.h"
#include "db/focus_sessions.h"
#include "db/privacy_rules.h"
#include "db/time_entries.h"
#include "lib/today_summary.h"
#include "support/uuid.h"
#include "tray_world.h"

namespace kelvara {
namespace {

using namespace std::chrono_literals;
using testing::kT0;
using testing::TrayWorld;
using testing::WorldOptions;

std::string word(const char* w) { return std::string("\"") + w + "\""; }

std::optional<std::string> paused_flag(TrayWorld& world) {
    auto lock = world.state->db.lock();
    auto value = app_meta_get(lock.conn(), kTrackingPausedKey);
    EXPECT_TRUE(value.has_value());
    return value.value_or(std::nullopt);
}

// A menu item as one line: its kind, its id and its text when it has them,
// then "disabled" and "checked" where they apply.
std::string describe(const TrayItemConfig& item) {
    using K = TrayItemConfig::Kind;
    std::string line = item.kind == K::Check ? "check" : item.kind == K::Separator ? "separator" : "item";
    if (!item.id.empty()) line += " " + item.id;
    if (!item.text.empty()) line += " '" + item.text + "'";
    if (!item.enabled) line += " disabled";
    if (item.checked) line += " checked";
    return line;
}

TEST(TrayProgram, BuiltAsTheMenuTableSays) {
    TrayWorld world({.tray = true, .track = true});
    std::vector<TrayItemConfig> menu;
    world.run({[&] { menu = world.tray().menu(); }});

    EXPECT_EQ(world.tray_error, "");
    ASSERT_TRUE(world.tray_state());
    EXPECT_EQ(world.tray_state()->icon_state, kIconNone);
    EXPECT_EQ(world.tray().id(), "kelvaratime");
    EXPECT_FALSE(world.tray().menu_on_left_click());
    EXPECT_EQ(world.tray().tooltip(), "Kelvara Time");
    ASSERT_TRUE(world.tray().icon());
    EXPECT_EQ(world.tray().icon()->rgba, world.app->context().config.default_window_icon.rgba);

    const std::vector<std::string> expected = {
        "check tray-tracking 'Tracking' checked",  // the tracker ran when the tray was built
        "separator",
        "item tray-pulse 'Pulse today   —' disabled",
        "item tray-active 'Active   0m' disabled",
        "separator",
        "item tray-focus 'Start focus session'",
        "item tray-timer 'Start timer'",
        "item tray-dashboard 'Open dashboard'",
        "item tray-sync 'Sync now'",
        "item tray-exclusions 'Privacy exclusions   none yet'",
        "separator",
        "item tray-status 'Never synced · 0 queued' disabled",
        "item tray-quit 'Quit Kelvara Time'",
    };
    std::vector<std::string> shown;
    for (const TrayItemConfig& item : menu) shown.push_back(describe(item));
    EXPECT_EQ(shown, expected);
    EXPECT_FALSE(tray_menu(false)[0].checked);
}

TEST(TrayProgram, WithoutATrayNothingIsRegisteredAndClosingEndsTheProgram) {
    struct Case {
        const char* name;
        std::function<void(TrayWorld&)> arrange;
        bool tray;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"no system tray", [](TrayWorld&) {}, false, "the headless shell has no system tray"},
        {"the tray refuses", [](TrayWorld& w) { w.tray().fail_build("no StatusNotifier host"); }, true,
         "no StatusNotifier host"},
        {"the tray library throws", [](TrayWorld& w) { w.tray().throw_on_build(true); }, true,
         "this system's tray library could not be loaded"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrayWorld world({.tray = c.tray, .track = true});
        c.arrange(world);
        bool refreshed = false;
        const int status = world.run({[&] {
            ASSERT_TRUE(world.tracker_clock->wait_for_sleepers(1, 5s));
            world.tracker_clock->advance(30s);
            refreshed = refresh_tray(*world.app).has_value();
            world.headless_app().request_close("main");
        }});
        EXPECT_EQ(world.tray_error, c.error);
        EXPECT_FALSE(world.tray_state());
        EXPECT_TRUE(refreshed);  // no tray: success with nothing done
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(world.headless_app().main_window()->closed());
        EXPECT_TRUE(world.exit_hook_ran);
        // The exit hook stored the open block.
        EXPECT_EQ(world.stored_blocks().size(), 1u);
    }
}

class TrayNumbersTest : public ::testing::Test {
protected:
    void insert(const std::string& start, const std::string& end, bool synced = false) {
        const std::string id = new_uuid_v4_text();
        auto lock = world_.state->db.lock();
        ASSERT_TRUE(insert_activity_block(lock.conn(), id, "Editor", "a title", std::nullopt, *parse_time(start),
                                          *parse_time(end))
                        .has_value());
        if (synced) {
            ASSERT_TRUE(mark_activity_synced(lock.conn(), {id}).has_value());
        }
    }

    TrayWorld world_;
};

TEST_F(TrayNumbersTest, ReadsTheDayFromTheStore) {
    const Instant now = *parse_time("2026-06-15T12:00:00+00:00");
    const DaySlots day = local_day_slots(now, nullptr);
    {
        auto r = read_tray_numbers(*world_.state, day, now);
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(*r, TrayNumbers{});
    }
    insert("2026-06-14T23:50:00+00:00", "2026-06-15T00:10:00+00:00");          // 600 s fall in today
    insert("2026-06-15T08:00:00+00:00", "2026-06-15T08:30:00.9+00:00", true);  // synced: counted, not queued
    insert("2026-06-15T11:59:00+00:00", "2026-06-15T12:30:00+00:00");          // cut at now: 60 s
    insert("2026-06-14T10:00:00+00:00", "2026-06-14T11:00:00+00:00");          // yesterday: queued only
    {
        auto lock = world_.state->db.lock();
        ASSERT_TRUE(start_timer_in_store(lock.conn(), new_uuid_v4_text(), std::nullopt, std::nullopt, now, now)
                        .has_value());
        ASSERT_TRUE(start_focus_in_store(lock.conn(), new_uuid_v4_text(), {}, 25, std::nullopt, now, now).has_value());
        const std::vector<PrivacyRule> rules = {{"a", std::nullopt, "app", "Mail", "never_sync", std::nullopt},
                                                {"b", std::nullopt, "domain", "bank.example", "never_record", std::nullopt}};
        ASSERT_TRUE(replace_privacy_rules(lock.conn(), rules, now).has_value());
    }
    auto r = read_tray_numbers(*world_.state, day, now);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, (TrayNumbers{600 + 1800 + 60, 3, 2, false, true, true}));
}

TEST(TrayProgram, AFailedReadEndsTheRefreshAndLeavesTheTrayAsItWas) {
    for (const char* table : {"time_entries", "activity_blocks"}) {
        SCOPED_TRACE(table);
        TrayWorld world;
        Result<void> refreshed;
        world.run({[&] {
            {
                auto lock = world.state->db.lock();
                ASSERT_TRUE(lock.conn().exec(std::string("DROP TABLE ") + table).has_value());
            }
            world.tray().clear_calls();
            refreshed = refresh_tray(*world.app);
        }});
        ASSERT_FALSE(refreshed.has_value());
        EXPECT_NE(refreshed.error().find(table), std::string::npos) << refreshed.error();
        EXPECT_TRUE(world.tray().calls().empty());
        EXPECT_FALSE(world.state->last_tray_refresh.has_value());
    }
}

TEST(TrayProgram, RefreshShowsTheStoreAndTheSnapshot) {
    TrayWorld world;
    Result<void> refreshed;
    world.run({[&] {
        {
            auto lock = world.state->db.lock();
            // The tray's clock reads kT0 + 1 h; this block ends 30 minutes before.
            ASSERT_TRUE(insert_activity_block(lock.conn(), new_uuid_v4_text(), "Editor", "t", std::nullopt, kT0,
                                              kT0 + 30min)
                            .has_value());
        }
        {
            std::lock_guard lock(world.state->tray_snapshot_mutex);
            world.state->tray_snapshot.pulse = 81;
            world.state->tray_snapshot.signed_in = true;
            world.state->tray_snapshot.registered = true;
        }
        refreshed = refresh_tray(*world.app);
    }});
    ASSERT_TRUE(refreshed.has_value()) << refreshed.error();
    EXPECT_EQ(world.tray().item(kTrayActiveId)->text, "Active   30m");
    EXPECT_EQ(world.tray().item(kTrayPulseId)->text, "Pulse today   81");
    EXPECT_EQ(world.tray().item(kTrayStatusId)->text, "Never synced · 1 queued");
    EXPECT_TRUE(world.tray().item(kTraySyncId)->enabled);
    EXPECT_EQ(world.tray().tooltip(), "Kelvara Time — Paused");
    EXPECT_EQ(world.tray_state()->icon_state, kIconPaused);
    EXPECT_TRUE(world.state->last_tray_refresh.has_value());
}

TEST(TrayProgram, NoApplicationStateMeansNothingToRefresh) {
    TrayWorld world({.tray = true, .track = false, .register_state = false});
    Result<void> refreshed = unexpected("not run");
    world.run({[&] {
        world.tray().clear_calls();
        refreshed = refresh_tray(*world.app);
    }});
    EXPECT_TRUE(refreshed.has_value());
    EXPECT_TRUE(world.tray().calls().empty());
}

TEST(TrayProgram, TheTrackingItemSwitchesTrackingAndTellsThePage) {
    TrayWorld world({.tray = true, .track = true});
    auto window = [&] { return world.headless_app().main_window(); };
    world.run({
        [&] {
            ASSERT_TRUE(world.tracker_clock->wait_for_sleepers(1, 5s));  // the first tick opened a block at kT0
            world.tracker_clock->advance(60s);
            ASSERT_TRUE(world.tray().click(kTrayTrackingId));
        },
        [&] {
            EXPECT_FALSE(is_running(*world.state->tracker));
            const auto blocks = world.stored_blocks();
            ASSERT_EQ(blocks.size(), 1u);
            EXPECT_EQ(blocks[0].start_time, format_time(kT0));
            EXPECT_EQ(blocks[0].end_time, format_time(kT0 + 60s));
            EXPECT_EQ(paused_flag(world), "1");
            EXPECT_FALSE(world.tray().item(kTrayTrackingId)->checked);
            EXPECT_EQ(world.tray().tooltip(), "Kelvara Time — Paused");
            EXPECT_EQ(world.tray_state()->icon_state, kIconPaused);
            EXPECT_EQ(world.tray().icon()->rgba, tray_icon_image(kIconPaused).rgba);
            EXPECT_EQ(world.tray_commands(), (std::vector<EmittedEvent>{{"tray://command", word("tracking-changed")}}));
            ASSERT_TRUE(world.tray().click(kTrayTrackingId));
        },
        [&] {
            EXPECT_TRUE(is_running(*world.state->tracker));
            EXPECT_EQ(paused_flag(world), "0");
            EXPECT_TRUE(world.tray().item(kTrayTrackingId)->checked);
            EXPECT_EQ(world.tray().tooltip(), "Kelvara Time — Tracking · 1 queued");
            EXPECT_EQ(world.tray_state()->icon_state, kIconTracking);
            EXPECT_EQ(world.tray_commands().size(), 2u);
            EXPECT_TRUE(window()->calls().empty());  // the window stays as it was
        },
    });
}

TEST(TrayProgram, PageItemsShowTheWindowAndSendTheirWord) {
    TrayWorld world;
    const std::vector<std::pair<std::string_view, const char*>> items = {
        {kTrayFocusId, "focus"}, {kTrayTimerId, "timer"}, {kTrayDashboardId, "dashboard"},
        {kTraySyncId, "sync"},   {kTrayExclusionsId, "exclusions"},
    };
    std::vector<std::function<void()>> steps;
    for (const auto& [id, w] : items) {
        steps.push_back([&world, id = id] {
            auto window = world.headless_app().main_window();
            (void)window->hide();
            window->minimize();
            ASSERT_TRUE(world.tray().click(id));
        });
        steps.push_back([&world, id = id, w = w] {
            SCOPED_TRACE(std::string(id));
            auto window = world.headless_app().main_window();
            EXPECT_TRUE(window->visible());
            EXPECT_FALSE(window->minimized());
            EXPECT_TRUE(window->focused());
            const auto calls = window->calls();
            ASSERT_GE(calls.size(), 3u);
            EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
                      (std::vector<std::string>{"unminimize", "show", "set_focus"}));
            ASSERT_FALSE(world.tray_commands().empty());
            EXPECT_EQ(world.tray_commands().back(), (EmittedEvent{"tray://command", word(w)}));
        });
    }
    // Items that only show numbers cannot be chosen.
    steps.push_back([&] {
        for (auto id : {kTrayPulseId, kTrayActiveId, kTrayStatusId}) EXPECT_FALSE(world.tray().click(id)) << id;
        EXPECT_FALSE(world.tray().click("tray-nothing"));
    });
    world.run(std::move(steps));
    EXPECT_EQ(world.tray_commands().size(), items.size());
}

TEST(TrayProgram, AnyOtherIdOnlyShowsTheWindow) {
    TrayWorld world;
    world.run({[&] {
        (void)world.headless_app().main_window()->hide();
        on_menu_event(*world.app, "tray-status");
        EXPECT_TRUE(world.headless_app().main_window()->visible());
        EXPECT_TRUE(world.tray_commands().empty());
    }});
}

TEST(TrayProgram, OnlyALeftClickReleasedShowsTheWindow) {
    TrayWorld world;
    using E = TrayIconEvent;
    world.run({
        [&] {
            (void)world.headless_app().main_window()->hide();
            for (const E& e : {E{E::Kind::Click, E::Button::Left, E::ButtonState::Down},
                               E{E::Kind::Click, E::Button::Right, E::ButtonState::Up},
                               E{E::Kind::DoubleClick, E::Button::Left, E::ButtonState::Up},
                               E{E::Kind::Enter, E::Button::Left, E::ButtonState::Up},
                               E{E::Kind::Move, E::Button::Left, E::ButtonState::Up},
                               E{E::Kind::Leave, E::Button::Left, E::ButtonState::Up}})
                ASSERT_TRUE(world.tray().icon_event(e));
        },
        [&] {
            EXPECT_EQ(world.headless_app().main_window()->calls(), std::vector<std::string>{"hide"});
            ASSERT_TRUE(world.tray().icon_event(E{E::Kind::Click, E::Button::Left, E::ButtonState::Up}));
        },
        [&] {
            EXPECT_EQ(world.headless_app().main_window()->calls(),
                      (std::vector<std::string>{"hide", "unminimize", "show", "set_focus"}));
        },
    });
}

TEST(TrayProgram, QuitStoresTheOpenBlockAndExitsWithZero) {
    TrayWorld world({.tray = true, .track = true});
    std::size_t shortcuts_before = 99;
    std::size_t shortcuts_at_exit = 99;
    world.on_exit = [&] { shortcuts_at_exit = world.headless_app().registered_shortcuts().size(); };
    const int status = world.run({[&] {
        ASSERT_TRUE(world.tracker_clock->wait_for_sleepers(1, 5s));
        world.tracker_clock->advance(120s);
        shortcuts_before = world.headless_app().registered_shortcuts().size();
        ASSERT_TRUE(world.tray().click(kTrayQuitId));
    }});
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(world.exit_hook_ran);
    EXPECT_EQ(shortcuts_before, 1u);
    EXPECT_EQ(shortcuts_at_exit, 0u);  // unregistered by the choice, not by the shell's clean-up
    EXPECT_FALSE(is_running(*world.state->tracker));
    const auto blocks = world.stored_blocks();
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].start_time, format_time(kT0));
    EXPECT_EQ(blocks[0].end_time, format_time(kT0 + 120s));
    EXPECT_EQ(paused_flag(world), std::nullopt);  // quitting is not pausing
}

TEST(TrayProgram, TheTrayThreadSkipsAPassAfterARecentRefresh) {
    TrayWorld world;
    auto stamp = [&](std::chrono::steady_clock::duration ago) {
        std::lock_guard lock(world.state->last_tray_refresh_mutex);
        world.state->last_tray_refresh = std::chrono::steady_clock::now() - ago;
    };
    auto clock = world.tray_clock;
    world.run({
        [&] {
            ASSERT_TRUE(clock->wait_for_sleeps(1, 5s));
            EXPECT_EQ(clock->pauses(), std::vector<std::chrono::milliseconds>{30'000ms});
            // A command refreshed three seconds before the thread wakes.
            stamp(3s);
            world.tray().clear_calls();
            clock->wake_sleepers();
            ASSERT_TRUE(clock->wait_for_sleeps(2, 5s));
            EXPECT_TRUE(world.tray().calls().empty());

            stamp(10s);
            clock->wake_sleepers();
            ASSERT_TRUE(clock->wait_for_sleeps(3, 5s));
            EXPECT_FALSE(world.tray().calls().empty());
            EXPECT_EQ(world.tray_state()->icon_state, kIconPaused);
            {
                std::lock_guard lock(world.state->last_tray_refresh_mutex);
                EXPECT_LT(std::chrono::steady_clock::now() - *world.state->last_tray_refresh, 5s);
            }
        },
        [&] {
            // Stopped, it ends at once; a new start is a new run, and a second
            // start while it runs adds no thread.
            auto tray = world.tray_state();
            stop_tray_refresh_loop(*world.app);
            ASSERT_TRUE(wait_for_tray_refresh_loop(*tray, 5s));
            ASSERT_TRUE(start_tray_refresh_loop(*world.app).has_value());
            ASSERT_TRUE(start_tray_refresh_loop(*world.app).has_value());
            ASSERT_TRUE(clock->wait_for_sleeps(4, 5s));
            EXPECT_EQ(tray->worker.live_loops(), 1);
        },
    });
}

TEST(TrayProgram, TheHeadlessTrayIsOfferedOnlyWhenAsked) {
    auto options = [](std::optional<std::string> value) {
        return HeadlessOptions::from_env([value](const char* name) -> std::optional<std::string> {
            if (std::string_view(name) == "KELVARA_HEADLESS_TRAY") return value;
            return std::nullopt;
        });
    };
    EXPECT_FALSE(options(std::nullopt)->tray);
    EXPECT_FALSE(options("0")->tray);
    EXPECT_FALSE(options("")->tray);
    EXPECT_TRUE(options("1")->tray);
}

}  // namespace
}  // namespace kelvara
