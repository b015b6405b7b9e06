// What the tray shows for given numbers and snapshot: the texts, the enabled
// sync item, the icon; and what stays when the system refuses a change.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "lib/tray.h"
#include "platform/fake/fake_clock.h"
#include "shell/shell_test_env.h"

namespace kelvara {
namespace {

using namespace std::chrono_literals;
using testing::headless;
using testing::headless_builder;
using testing::ShellEnv;
using testing::test_context;

// Renders chosen numbers and snapshots onto a recording tray and compares what the tray then holds
// with literal texts, states and pixels. Each render test builds a RenderRig, hands its TrayState
// to render_tray and reads the result back through the RecordingTray, its call list or the mirror
// file. Time never moves here: render_tray gets this instant as its "now", and the rig's fake
// clock stands at the same one, so an age depends only on the timestamp in the snapshot. The later
// tests go past single texts to the order of changes, a refused change and the mirror file's life.
const Instant kNow = *parse_time("2026-06-15T12:00:00+00:00");

// A negative argument gives a time in the future: ago(-600s) is 12:10, while ago(300s) is 11:55.
std::string ago(std::chrono::seconds s) { return format_time(kNow - s); }

// A headless application with the recording tray, built as set-up builds it;
// the program itself never runs.
class RenderRig {
public:
    RenderRig() {
        HeadlessOptions options;
        options.tray = true;
        auto built = headless_builder(env_, options).build(test_context());
        EXPECT_TRUE(built.has_value());
        app_ = std::move(built->app);
        TrayOptions tray_options;
        tray_options.clock = clock_;
        auto tray = build_tray(*app_, tray_options);
        EXPECT_TRUE(tray.has_value()) << tray.error();
    }
    // The stop comes before the wait, and both run in the destructor body, while app_, the clock
    // and the environment still exist. A loop that has not ended within five seconds fails the
    // test.
    ~RenderRig() {
        stop_tray_refresh_loop(*app_);
        EXPECT_TRUE(wait_for_tray_refresh_loop(state(), 5s));
    }

    // Needs the TrayState that build_tray left in the application; without it there would be
    // nothing to dereference.
    TrayState& state() { return *app_->try_state<TrayState>(); }
    RecordingTray& tray() { return *headless(*app_).recording_tray(); }
    App& app() { return *app_; }
    const ShellEnv& env() const { return env_; }

private:
    // Declared first, so it is built before the application and destroyed after it; the folder
    // that holds the mirror file belongs to it.
    ShellEnv env_;
    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(kNow);
    std::unique_ptr<App> app_;
};

// Finds the picture by comparing its bytes with the three built-in ones and returns the matching
// index. Empty means either no icon at all or some other picture, such as the application's own,
// which the tray shows until the first render.
std::optional<std::uint8_t> shown_icon(RecordingTray& tray) {
    const auto icon = tray.icon();
    for (std::uint8_t k = 0; k < 3; ++k)
        if (icon && icon->rgba == tray_icon_image(k).rgba) return k;
    return std::nullopt;
}

// Names the one part of the tray that a table row checks; the other parts may hold anything in
// that row.
enum class Shows { Pulse, Active, Focus, Timer, Exclusions, Status, Tooltip, SyncEnabled, Icon };

std::string shown(RenderRig& rig, Shows what) {
    // The item is dereferenced unchecked, so the id must be in the built menu.
    auto text = [&](std::string_view id) { return rig.tray().item(id)->text; };
    switch (what) {
        case Shows::Pulse: return text(kTrayPulseId);
        case Shows::Active: return text(kTrayActiveId);
        case Shows::Focus: return text(kTrayFocusId);
        case Shows::Timer: return text(kTrayTimerId);
        case Shows::Exclusions: return text(kTrayExclusionsId);
        case Shows::Status: return text(kTrayStatusId);
        case Shows::Tooltip: return rig.tray().tooltip();
        case Shows::SyncEnabled: return rig.tray().item(kTraySyncId)->enabled ? "enabled" : "disabled";
        // Joins the picture on the tray with the state the program remembers, so a row such as "1,
        // state 1" fails if either of the two is wrong.
        case Shows::Icon: {
            const auto icon = shown_icon(rig.tray());
            const std::string picture = icon ? std::to_string(*icon) : "other";
            return picture + ", state " + std::to_string(rig.state().icon_state);
        }
    }
    // Every enumerator returns above; this only gives the function a value on the path after the
    // switch.
    return {};
}

TEST(TrayRender, WhatTheTrayShows) {
    struct Case {
        const char* name;
        TrayNumbers numbers;
        TraySnapshot snapshot;
        Shows shows;
        std::string expected;
    };
    // The fields are filled by position: active seconds, queued items, privacy rules, then whether
    // tracking is on, a focus session runs and a timer runs. Swapping two neighbours of the same
    // type would still compile.
    const TrayNumbers tracking{0, 0, 0, true, false, false};
    const TrayNumbers paused{0, 0, 0, false, false, false};
    auto active = [](std::int64_t s) { return TrayNumbers{s, 0, 0, true, false, false}; };
    // A pulse of 0 is a real value and is shown as 0; only a snapshot without a pulse gives the
    // dash. The fetch time adds an age once it is 300 s old, and one that is absent, unreadable or
    // in the future adds none.
    auto pulse = [](std::int64_t p, std::optional<std::string> fetched) {
        TraySnapshot s;
        s.pulse = p;
        s.pulse_fetched_at = std::move(fetched);
        return s;
    };
    auto synced = [](std::optional<std::string> last) {
        TraySnapshot s;
        s.last_sync = std::move(last);
        return s;
    };
    // Only a positive number of minutes is added to the text; 0, -1 and no value all leave the
    // plain "Start focus session".
    auto planned = [](std::optional<std::int64_t> minutes) {
        TraySnapshot s;
        s.focus_planned_minutes = minutes;
        return s;
    };
    // Sync needs both flags, so the table tries each one alone before the pair.
    auto account = [](bool signed_in, bool registered) {
        TraySnapshot s;
        s.signed_in = signed_in;
        s.registered = registered;
        return s;
    };
    const TrayNumbers queued4{0, 4, 0, true, false, false};

    // Rows sit on both sides of each limit, and units are cut, not rounded: 100,000 s is 27 h and
    // 2,800 s, hence "27h 46m". The row with another offset names 13:00 at +02:00, which is 11:00
    // UTC and so one hour before kNow.
    const std::vector<Case> cases = {
        {"no active time", active(0), {}, Shows::Active, "Active   0m"},
        {"a second short of an hour", active(3'599), {}, Shows::Active, "Active   59m"},
        {"one hour", active(3'600), {}, Shows::Active, "Active   1h 00m"},
        {"an hour and five minutes", active(3'900), {}, Shows::Active, "Active   1h 05m"},
        {"more than a day", active(100'000), {}, Shows::Active, "Active   27h 46m"},
        {"negative active time", active(-30), {}, Shows::Active, "Active   0m"},

        {"no pulse", tracking, {}, Shows::Pulse, "Pulse today   —"},
        {"pulse without a fetch time", tracking, pulse(72, std::nullopt), Shows::Pulse, "Pulse today   72"},
        {"pulse fetched 299 s ago", tracking, pulse(72, ago(299s)), Shows::Pulse, "Pulse today   72"},
        {"pulse fetched 300 s ago", tracking, pulse(72, ago(300s)), Shows::Pulse, "Pulse today   72 · 5 min ago"},
        {"pulse fetched 2 h ago", tracking, pulse(0, ago(7'200s)), Shows::Pulse, "Pulse today   0 · 2h ago"},
        {"pulse fetched in the future", tracking, pulse(72, ago(-600s)), Shows::Pulse, "Pulse today   72"},
        {"unreadable fetch time", tracking, pulse(72, "this morning"), Shows::Pulse, "Pulse today   72"},

        {"never synced", tracking, {}, Shows::Status, "Never synced · 0 queued"},
        {"last sync in the future", queued4, synced(ago(-3'600s)), Shows::Status, "Synced just now · 4 queued"},
        {"last sync 59 s ago", queued4, synced(ago(59s)), Shows::Status, "Synced just now · 4 queued"},
        {"last sync 60 s ago", queued4, synced(ago(60s)), Shows::Status, "Synced 1 min ago · 4 queued"},
        {"last sync 86,399 s ago", queued4, synced(ago(86'399s)), Shows::Status, "Synced 23h ago · 4 queued"},
        {"last sync 86,400 s ago", queued4, synced(ago(86'400s)), Shows::Status, "Synced 1d ago · 4 queued"},
        {"last sync with another offset", queued4, synced("2026-06-15T13:00:00+02:00"), Shows::Status,
         "Synced 1h ago · 4 queued"},
        {"unreadable last sync", queued4, synced("yesterday"), Shows::Status, "Never synced · 4 queued"},

        {"planned minutes 25", tracking, planned(25), Shows::Focus, "Start focus session   25 min"},
        {"planned minutes 0", tracking, planned(0), Shows::Focus, "Start focus session"},
        {"planned minutes -1", tracking, planned(-1), Shows::Focus, "Start focus session"},
        {"no planned minutes", tracking, planned(std::nullopt), Shows::Focus, "Start focus session"},
        {"a focus session runs", {0, 0, 0, true, true, false}, planned(25), Shows::Focus, "End focus session"},

        {"no timer", tracking, {}, Shows::Timer, "Start timer"},
        {"a timer runs", {0, 0, 0, true, false, true}, {}, Shows::Timer, "Stop timer"},

        {"no privacy rules", tracking, {}, Shows::Exclusions, "Privacy exclusions   none yet"},
        {"three privacy rules", {0, 0, 3, true, false, false}, {}, Shows::Exclusions, "Privacy exclusions   3"},

        {"tracking with pulse and queue", {0, 4, 0, true, false, false}, pulse(72, std::nullopt), Shows::Tooltip,
         "Kelvara Time — Tracking · Pulse 72 · 4 queued"},
        {"tracking with nothing queued", tracking, pulse(72, std::nullopt), Shows::Tooltip,
         "Kelvara Time — Tracking · Pulse 72"},
        {"tracking alone", tracking, {}, Shows::Tooltip, "Kelvara Time — Tracking"},
        {"paused, whatever the pulse and queue", {0, 4, 0, false, false, false}, pulse(72, std::nullopt),
         Shows::Tooltip, "Kelvara Time — Paused"},

        {"signed in only", tracking, account(true, false), Shows::SyncEnabled, "disabled"},
        {"registered only", tracking, account(false, true), Shows::SyncEnabled, "disabled"},
        {"signed in and registered", tracking, account(true, true), Shows::SyncEnabled, "enabled"},

        {"tracking icon", tracking, {}, Shows::Icon, "0, state 0"},
        {"paused icon", paused, {}, Shows::Icon, "1, state 1"},
        {"focus while paused", {0, 0, 0, false, true, false}, {}, Shows::Icon, "2, state 2"},
        {"focus while tracking", {0, 0, 0, true, true, false}, {}, Shows::Icon, "2, state 2"},
    };

    // One rig serves all rows, so each render must also replace what the row before it left, for
    // example take "25 min" off the focus item again.
    RenderRig rig;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A render that fails ends the whole table, since the tray would then be half changed; a
        // wrong text is only reported and the next row still runs.
        ASSERT_TRUE(render_tray(rig.state(), c.numbers, c.snapshot, kNow).has_value());
        EXPECT_EQ(shown(rig, c.shows), c.expected);
    }
}

// The unit changes exactly at 60, 3,600 and 86,400 seconds, and the remainder is dropped: 86,399 s
// is still 23 h. Days are the largest unit tried, so thirty days and five seconds read "30d ago".
TEST(TrayRender, AgeText) {
    const std::vector<std::pair<std::int64_t, std::string>> cases = {
        {0, "just now"},          {59, "just now"},       {60, "1 min ago"},   {3'599, "59 min ago"},
        {3'600, "1h ago"},        {86'399, "23h ago"},    {86'400, "1d ago"},  {30 * 86'400 + 5, "30d ago"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(age_text(seconds), text) << seconds;
}

TEST(TrayRender, TheIconIsSetOnlyWhenItsStateChanges) {
    RenderRig rig;
    const TrayNumbers tracking{0, 0, 0, true, false, false};
    auto icon_sets = [&] {
        int n = 0;
        // The comparison adds 1 for a matching call and 0 for another.
        for (const auto& call : rig.tray().calls()) n += call == "set_icon";
        return n;
    };
    ASSERT_TRUE(render_tray(rig.state(), tracking, {}, kNow).has_value());
    // The same numbers again: the count below stays at 1 because the remembered state already
    // matches.
    ASSERT_TRUE(render_tray(rig.state(), tracking, {}, kNow).has_value());
    EXPECT_EQ(icon_sets(), 1);
    // Default numbers have tracking off, which makes the state paused and forces a second
    // set_icon.
    ASSERT_TRUE(render_tray(rig.state(), TrayNumbers{}, {}, kNow).has_value());
    EXPECT_EQ(icon_sets(), 2);
    EXPECT_EQ(shown_icon(rig.tray()), kIconPaused);
}

TEST(TrayRender, TheThreePictures) {
    auto pixel = [](std::uint8_t state, int x, int y) {
        const auto& rgba = tray_icon_image(state).rgba;
        // Pixels lie row by row with four bytes each, so (24, 24) starts at (24 * 32 + 24) * 4 =
        // 3,168.
        const auto i = static_cast<std::size_t>((y * 32 + x) * 4);
        return std::array<int, 4>{rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]};
    };
    using Px = std::array<int, 4>;
    const Px white{255, 255, 255, 255};
    const Px clear{0, 0, 0, 0};
    for (std::uint8_t state = 0; state < 3; ++state) {
        EXPECT_EQ(tray_icon_image(state).width, 32u);
        EXPECT_EQ(tray_icon_image(state).height, 32u);
        // 32 * 32 pixels of four bytes each.
        EXPECT_EQ(tray_icon_image(state).rgba.size(), 4'096u);
        EXPECT_EQ(pixel(state, 0, 0), clear) << "corner outside the disc";
    }
    // Tracking: the white disc, a green dot in the lower-right quarter, a clear ring around it.
    EXPECT_EQ(pixel(0, 10, 10), white);
    EXPECT_EQ(pixel(0, 24, 24), (Px{34, 197, 94, 255}));
    EXPECT_EQ(pixel(0, 30, 24), clear);
    // Paused: the same disc, uniformly translucent, no dot.
    EXPECT_EQ(pixel(1, 10, 10), (Px{255, 255, 255, 114}));
    // The spot where the tracking picture has its green dot; here it looks like the rest of the
    // disc.
    EXPECT_EQ(pixel(1, 24, 24), (Px{255, 255, 255, 114}));
    // Focus: a violet ring, hollow in the middle, set off like the dot.
    EXPECT_EQ(pixel(2, 10, 10), white);
    // Three points on one row cross the ring: clear at x = 24, violet at 28 and clear again at 30.
    EXPECT_EQ(pixel(2, 28, 24), (Px{155, 103, 255, 255}));
    EXPECT_EQ(pixel(2, 24, 24), clear);
    EXPECT_EQ(pixel(2, 30, 24), clear);
}

// Runs the same render once for each step, each time on a new rig where just that step is refused.
// This pins the order of the changes, that the error text comes back unchanged, and that a later
// render recovers.
TEST(TrayRender, AFailedChangeStopsTheRenderAndKeepsWhatCameBefore) {
    // Each change of a render, in order, with what it shows before and after.
    struct Step {
        // Spelled exactly as the recording tray logs it, because the same string selects the call
        // to refuse and is compared with the log.
        std::string call;
        std::function<std::string(RecordingTray&)> read;
        std::string built;
        std::string rendered;
    };
    auto text = [](std::string_view id) {
        // Keeps its own copy of the id, since the reader is stored in the table and called long
        // after this helper returns.
        return [id = std::string(id)](RecordingTray& t) { return t.item(id)->text; };
    };
    auto enabled = [](std::string_view id) {
        return [id = std::string(id)](RecordingTray& t) { return std::string(t.item(id)->enabled ? "on" : "off"); };
    };
    // The order here is the order render_tray must follow; moving a change there means moving its
    // row. The dashboard item is "on" before and after, so only the call log proves that step.
    const std::vector<Step> steps = {
        {"set_checked tray-tracking", [](RecordingTray& t) { return std::string(t.item(kTrayTrackingId)->checked ? "on" : "off"); },
         "off", "on"},
        {"set_text tray-pulse", text(kTrayPulseId), "Pulse today   —", "Pulse today   72"},
        {"set_text tray-active", text(kTrayActiveId), "Active   0m", "Active   1h 05m"},
        {"set_text tray-focus", text(kTrayFocusId), "Start focus session", "Start focus session   25 min"},
        {"set_text tray-timer", text(kTrayTimerId), "Start timer", "Stop timer"},
        {"set_text tray-exclusions", text(kTrayExclusionsId), "Privacy exclusions   none yet", "Privacy exclusions   3"},
        {"set_text tray-status", text(kTrayStatusId), "Never synced · 0 queued", "Never synced · 2 queued"},
        {"set_enabled tray-sync", enabled(kTraySyncId), "on", "off"},
        {"set_enabled tray-dashboard", enabled(kTrayDashboardId), "on", "on"},
        {"set_tooltip", [](RecordingTray& t) { return t.tooltip(); }, "Kelvara Time",
         "Kelvara Time — Tracking · Pulse 72 · 2 queued"},
        {"set_icon", [](RecordingTray& t) { return std::string(shown_icon(t) ? "built-in" : "application's"); },
         "application's", "built-in"},
    };
    // Chosen so that the texts differ from their built state: 3,900 s reads "1h 05m", with two
    // queued, three rules and a running timer. The snapshot is neither signed in nor registered,
    // which turns sync off.
    const TrayNumbers numbers{3'900, 2, 3, true, false, true};
    TraySnapshot snapshot;
    snapshot.pulse = 72;
    snapshot.focus_planned_minutes = 25;

    for (std::size_t failing = 0; failing < steps.size(); ++failing) {
        SCOPED_TRACE("failing: " + steps[failing].call);
        RenderRig rig;
        rig.tray().fail(steps[failing].call, "the panel went away");

        auto rendered = render_tray(rig.state(), numbers, snapshot, kNow);
        ASSERT_FALSE(rendered.has_value());
        EXPECT_EQ(rendered.error(), "the panel went away");
        std::vector<std::string> attempted;
        // The refused call is logged too, so the list runs up to and including it: with failing =
        // 2 it holds three calls, and nothing may follow.
        for (std::size_t i = 0; i <= failing; ++i) attempted.push_back(steps[i].call);
        EXPECT_EQ(rig.tray().calls(), attempted);
        // Steps before the refused one show the new value; the refused one and those after it keep
        // the built one.
        for (std::size_t i = 0; i < steps.size(); ++i)
            EXPECT_EQ(steps[i].read(rig.tray()), i < failing ? steps[i].rendered : steps[i].built) << steps[i].call;
        // Holds even when set_icon itself is the refused call: the state is remembered only after
        // the tray took the picture. Otherwise the next render would think the icon was already
        // set and skip it.
        EXPECT_EQ(rig.state().icon_state, kIconNone);

        // The next render sets everything again.
        rig.tray().clear_failures();
        ASSERT_TRUE(render_tray(rig.state(), numbers, snapshot, kNow).has_value());
        for (const Step& step : steps) EXPECT_EQ(step.read(rig.tray()), step.rendered) << step.call;
        EXPECT_EQ(rig.state().icon_state, kIconTracking);
        EXPECT_EQ(shown_icon(rig.tray()), kIconTracking);
    }
}

TEST(TrayRender, TheMirrorFileShowsTheTrayAsItStandsAndGoesWithIt) {
    const TrayNumbers numbers{3'900, 2, 3, true, false, true};
    TraySnapshot snapshot;
    snapshot.pulse = 72;
    // Lives outside the block, so the path can still be checked after the rig is gone.
    std::filesystem::path mirror;
    {
        RenderRig rig;
        mirror = rig.env().app_runtime() / "tray.json";
        auto read = [&] { return nlohmann::json::parse(testing::read_file(mirror)); };
        // The mirror already exists after the build, before any render.
        EXPECT_EQ(read()["menu"].size(), rig.tray().menu().size() - 3) << "separators are left out";

        ASSERT_TRUE(render_tray(rig.state(), numbers, snapshot, kNow).has_value());
        // An unknown id gives a null value, so a comparison on it fails with a readable message.
        auto item = [](const nlohmann::json& view, std::string_view id) {
            for (const auto& entry : view["menu"])
                if (entry["id"] == id) return entry;
            return nlohmann::json();
        };
        auto view = read();
        EXPECT_EQ(view["built"], true);
        EXPECT_EQ(view["tooltip"], "Kelvara Time — Tracking · Pulse 72 · 2 queued");
        EXPECT_EQ(item(view, kTrayPulseId)["text"], "Pulse today   72");
        EXPECT_EQ(item(view, kTrayTrackingId)["checked"], true);
        // An item without a check mark has null here, not false. The text check above already
        // proved that the entry exists.
        EXPECT_TRUE(item(view, kTrayPulseId)["checked"].is_null());
        EXPECT_EQ(item(view, kTraySyncId)["enabled"], false);

        // A refused change leaves the mirror as the tray is.
        rig.tray().fail("set_text tray-pulse", "the panel went away");
        // With 40 refused, both the tray and its mirror must go on saying 72.
        snapshot.pulse = 40;
        EXPECT_FALSE(render_tray(rig.state(), numbers, snapshot, kNow).has_value());
        EXPECT_EQ(item(read(), kTrayPulseId)["text"], "Pulse today   72");
    }
    EXPECT_FALSE(std::filesystem::exists(mirror));
}

}  // namespace
}  // namespace kelvara
