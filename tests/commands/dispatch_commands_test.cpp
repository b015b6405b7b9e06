// The commands through the real dispatcher: the edge cases of the command table
// and of argument taking that matter, the tracking switch against the real
// tracker, focus sessions against the real focus monitor, the reply forms and
// the small shell commands.
#include <filesystem>

#include "db/activity_blocks.h"
#include "db/focus_blocklist.h"
#include "dispatch_fixture.h"
#include "shell/opener/opener.h"
#include "support/uuid.h"
#include "testing/fake_xdg_open.h"
#include "testing/wait.h"

namespace kelvara {
namespace {

using namespace std::chrono_literals;

namespace fs = std::filesystem;
using testing::DispatchApp;
using testing::DispatchOptions;
using testing::error_reply;
using testing::json;
using testing::outcome;

json reply_json(const CommandResult& r) {
    EXPECT_TRUE(r.ok) << r.json;
    return json::parse(r.json);
}

void insert_blocks(AppState& state, int n) {
    auto lock = state.db.lock();
    const Instant start = now_utc() - std::chrono::hours(3);
    for (int i = 0; i < n; ++i) {
        const Instant from = start + std::chrono::seconds(10 * i);
        ASSERT_TRUE(insert_activity_block(lock.conn(), new_uuid_v4_text(), "Editor", "title " + std::to_string(i),
                                          std::string("editor"), from, from + std::chrono::seconds(5)));
    }
}

TEST(DispatchCommands, ListActivityLimitsAndTheDebugSwitch) {
    DispatchApp t;
    insert_blocks(t.state(), 60);
    const auto listed = [&](const char* arguments) { return reply_json(t.call("list_activity", arguments)); };
    EXPECT_EQ(listed("{}").size(), 50u);
    EXPECT_EQ(listed(R"({"limit":null})").size(), 50u);
    EXPECT_EQ(listed(R"({"Limit":3})").size(), 50u);  // differs in letter case: missing
    EXPECT_EQ(listed(R"({"limit":3})").size(), 3u);
    EXPECT_EQ(listed(R"({"limit":0})").size(), 0u);
    EXPECT_EQ(listed(R"({"limit":-1})").size(), 60u);  // passed on unchanged: everything
    const json newest = listed(R"({"limit":1})")[0];
    EXPECT_EQ(newest["windowTitle"], "");
    EXPECT_EQ(newest["appName"], "Editor");
    // The sync upload gets the titles whatever the switch says.
    EXPECT_EQ(reply_json(t.call("list_unsynced_activity", R"({"limit":1})"))[0]["windowTitle"], "title 0");

    EXPECT_EQ(outcome(t.call("set_debug_mode", R"({"enabled":true})")), "null");
    EXPECT_EQ(listed(R"({"limit":1})")[0]["windowTitle"], "title 59");
    EXPECT_EQ(outcome(t.call("set_debug_mode", R"({"enabled":"false"})")),
              error_reply("invalid args `enabled` for command `set_debug_mode`: invalid type: string, expected a "
                          "boolean"));
    EXPECT_TRUE(t.state().debug_mode.load());  // unchanged by the refused call
}

TEST(DispatchCommands, MarkingTakesAllIdsOrNone) {
    DispatchApp t;
    insert_blocks(t.state(), 2);
    const json blocks = reply_json(t.call("list_unsynced_activity"));
    const std::string first = blocks[0]["id"], second = blocks[1]["id"];
    EXPECT_EQ(outcome(t.call("mark_activity_synced", json{{"ids", json::array({first, 7})}})),
              error_reply("invalid args `ids` for command `mark_activity_synced`: invalid type: integer `7`, expected a "
                          "string"));
    EXPECT_EQ(t.count("SELECT COUNT(*) FROM activity_blocks WHERE synced = 1"), 0);
    EXPECT_EQ(outcome(t.call("mark_activity_synced", R"({"ids":[]})")), "null");
    EXPECT_EQ(outcome(t.call("mark_activity_synced", json{{"ids", json::array({first, "no-such-id"})}})), "null");
    EXPECT_EQ(outcome(t.call("mark_activity_excluded", json{{"ids", json::array({first, second})}})), "null");
    EXPECT_EQ(t.count("SELECT COUNT(*) FROM activity_blocks WHERE synced = 1"), 1);
    EXPECT_EQ(t.count("SELECT COUNT(*) FROM activity_blocks WHERE excluded_at IS NOT NULL"), 1);
}

TEST(DispatchCommands, ARefusedBlockIsListedNoMoreAndCountsAsNeitherUploadedNorPrivate) {
    DispatchApp t;
    insert_blocks(t.state(), 2);
    const json blocks = reply_json(t.call("list_unsynced_activity"));
    const std::string first = blocks[0]["id"], second = blocks[1]["id"];
    EXPECT_EQ(outcome(t.call("mark_activity_refused", json{{"ids", json::array({first, "no-such-id"})}})), "null");
    const json left = reply_json(t.call("list_unsynced_activity"));
    ASSERT_EQ(left.size(), 1U);
    EXPECT_EQ(left[0]["id"], second);
    EXPECT_EQ(reply_json(t.call("get_today_summary", R"({"limit":1})"))["queued"], 1);
    EXPECT_EQ(t.count("SELECT COUNT(*) FROM activity_blocks WHERE synced = 1 OR excluded_at IS NOT NULL"), 0);
}

TEST(DispatchCommands, TimerCommands) {
    DispatchApp t;
    EXPECT_EQ(outcome(t.call("start_timer", R"({"projectId":"p"})")),
              error_reply("command start_timer missing required key id"));
    EXPECT_EQ(t.count("SELECT COUNT(*) FROM time_entries"), 0);
    EXPECT_EQ(outcome(t.call("get_running_timer")), "null");

    const std::string id = new_uuid_v4_text();
    const CommandResult started = t.call("start_timer", json{{"id", id}, {"projectId", nullptr}, {"description", " a b "}});
    ASSERT_TRUE(started.ok) << started.json;
    EXPECT_TRUE(started.json.starts_with(R"({"id":")" + id + R"(","projectId":null,"description":"a b","startTime":")"))
        << started.json;
    EXPECT_EQ(outcome(t.call("start_timer", json{{"id", new_uuid_v4_text()}})), error_reply("TIMER_ALREADY_RUNNING"));
    EXPECT_EQ(outcome(t.call("get_running_timer")), started.json);

    // A key that no row names is ignored: this stops the running timer.
    const json stopped = reply_json(t.call("stop_timer", json{{"id", "something else"}}));
    EXPECT_EQ(stopped["id"], id);
    EXPECT_TRUE(stopped["endTime"].is_string());
    EXPECT_EQ(outcome(t.call("stop_timer")), error_reply("NO_RUNNING_TIMER"));
    EXPECT_EQ(reply_json(t.call("list_time_entries"))[0], stopped);
    EXPECT_EQ(outcome(t.call("mark_time_entries_synced_cmd", json{{"ids", json::array({id})}})), "null");
    EXPECT_EQ(outcome(t.call("list_unsynced_time_entries_cmd")), "[]");

    EXPECT_EQ(outcome(t.call("replace_projects_cache", R"({"projects":[["p2","Zeta"],{"id":"p1","name":"Alpha"}]})")),
              "2");
    EXPECT_EQ(outcome(t.call("get_projects")),
              R"([{"id":"p1","name":"Alpha","color":null,"archived":false,"createdAt":null},)"
              R"({"id":"p2","name":"Zeta","color":null,"archived":false,"createdAt":null}])");
}

// Records are stamped with the state's clock, one reading per record.
TEST(DispatchCommands, RecordsTakeTheStateClock) {
    DispatchApp t;
    const Instant at = *parse_time("2021-03-04T05:06:07.250Z");
    auto clock = std::make_shared<FakeClock>(at);
    t.state().clock = clock;
    insert_blocks(t.state(), 1);

    const json timer = reply_json(t.call("start_timer", json{{"id", new_uuid_v4_text()}}));
    EXPECT_EQ(timer["startTime"], format_time(at));
    EXPECT_EQ(timer["createdAt"], format_time(at));
    const json focus = reply_json(t.call("start_focus", json{{"id", new_uuid_v4_text()}}));
    EXPECT_EQ(focus["startedAt"], format_time(at));
    EXPECT_EQ(focus["createdAt"], format_time(at));

    clock->advance(90s);
    EXPECT_EQ(reply_json(t.call("stop_timer"))["endTime"], format_time(at + 90s));
    EXPECT_EQ(reply_json(t.call("stop_focus"))["endedAt"], format_time(at + 90s));
    const std::string block = reply_json(t.call("list_unsynced_activity"))[0]["id"];
    EXPECT_EQ(outcome(t.call("mark_activity_excluded", json{{"ids", json::array({block})}})), "null");
    EXPECT_EQ(t.text("SELECT excluded_at FROM activity_blocks"), format_time(at + 90s));
}

TEST(DispatchCommands, FocusSessionsWithTheMonitor) {
    DispatchApp t;
    EXPECT_EQ(outcome(t.call("get_focus_state")), R"({"session":null,"warning":null,"watching":false})");

    // No blocklist, or null, is the empty list.
    const std::string first = new_uuid_v4_text();
    const json session = reply_json(t.call("start_focus", json{{"id", first}, {"blocklist", nullptr}}));
    EXPECT_EQ(session["blocklist"], json::array());
    EXPECT_EQ(outcome(t.call("start_focus", json{{"id", new_uuid_v4_text()}})), error_reply("FOCUS_ALREADY_RUNNING"));
    const json state = reply_json(t.call("get_focus_state"));
    EXPECT_EQ(state["session"]["id"], first);
    EXPECT_EQ(state["watching"], true);
    EXPECT_EQ(reply_json(t.call("stop_focus", R"({"outcome":" completed "})"))["outcome"], "completed");
    EXPECT_EQ(outcome(t.call("stop_focus")), error_reply("NO_RUNNING_FOCUS"));
    EXPECT_EQ(reply_json(t.call("get_focus_state"))["watching"], false);
    EXPECT_TRUE(testing::wait_until([&] { return !is_running(*t.state().focus_monitor); }, 5s));

    // A window of the blocklist in front: the monitor's first tick counts it and warns.
    t.windows().set_window({"General - Chat", "/usr/bin/chat", "Chat"});
    const std::string second = new_uuid_v4_text();
    ASSERT_TRUE(t.call("start_focus", json{{"id", second}, {"blocklist", json::parse(R"([["app","chat"]])")},
                                           {"plannedMinutes", 0}, {"deviceId", "  "}})
                    .ok);
    json warned;
    ASSERT_TRUE(testing::wait_until([&] {
        warned = reply_json(t.call("get_focus_state"));
        return !warned["warning"].is_null();
    }, 5s));
    EXPECT_EQ(warned["warning"]["sessionId"], second);
    EXPECT_EQ(warned["warning"]["distractionCount"], 1);
    EXPECT_EQ(warned["session"]["plannedMinutes"], nullptr);
    EXPECT_EQ(warned["session"]["deviceId"], nullptr);
    EXPECT_EQ(outcome(t.call("dismiss_focus_warning")), "null");
    const json dismissed = reply_json(t.call("get_focus_state"));
    EXPECT_TRUE(dismissed["warning"].is_null());
    EXPECT_EQ(dismissed["watching"], true);
    EXPECT_EQ(outcome(t.call("dismiss_focus_warning")), "null");  // nothing left to drop

    // Titles of distractions follow the debug switch.
    const json hidden = reply_json(t.call("list_focus_distractions_cmd", json{{"sessionId", second}}));
    ASSERT_EQ(hidden.size(), 1u);
    EXPECT_EQ(hidden[0]["windowTitle"], "");
    ASSERT_TRUE(t.call("set_debug_mode", R"({"enabled":true})").ok);
    EXPECT_EQ(reply_json(t.call("list_focus_distractions_cmd", json{{"sessionId", second}}))[0]["windowTitle"],
              "General - Chat");
    EXPECT_EQ(reply_json(t.call("list_focus_sessions", R"({"limit":5})")).size(), 2u);
}

TEST(DispatchCommands, SavedBlocklistKeptWhenTheArgumentIsRefused) {
    DispatchApp t;
    EXPECT_EQ(outcome(t.call("get_focus_blocklist_cmd")), "[]");
    ASSERT_EQ(outcome(t.call("save_focus_blocklist_cmd", R"({"blocklist":[{"ruleType":"domain","matchValue":"news"}]})")),
              "null");
    EXPECT_EQ(outcome(t.call("save_focus_blocklist_cmd", R"({"blocklist":null})")),
              error_reply("invalid args `blocklist` for command `save_focus_blocklist_cmd`: invalid type: null, "
                          "expected a sequence"));
    EXPECT_EQ(outcome(t.call("get_focus_blocklist_cmd")), R"([{"ruleType":"domain","matchValue":"news"}])");
}

TEST(DispatchCommands, UpdateTrayKeepsTheSnapshotUnlessOneIsGiven) {
    DispatchApp t;
    const auto pulse = [&] {
        std::lock_guard lock(t.state().tray_snapshot_mutex);
        return t.state().tray_snapshot;
    };
    EXPECT_EQ(outcome(t.call("update_tray", R"({"snapshot":{"pulse":72,"signedIn":true}})")), "null");
    EXPECT_EQ(pulse().pulse, 72);
    EXPECT_EQ(outcome(t.call("update_tray", R"({"snapshot":null})")), "null");
    EXPECT_EQ(outcome(t.call("update_tray")), "null");
    EXPECT_EQ(pulse().pulse, 72);
    EXPECT_TRUE(pulse().signed_in);
    EXPECT_FALSE(t.call("update_tray", R"({"snapshot":{"pulse":72.5}})").ok);
    EXPECT_EQ(pulse().pulse, 72);
    EXPECT_EQ(outcome(t.call("update_tray", R"({"snapshot":{}})")), "null");  // a whole new snapshot
    EXPECT_EQ(pulse(), TraySnapshot{});
}

TEST(DispatchCommands, TodaySummaryTakesItsLimitAsACount) {
    DispatchApp t;
    insert_blocks(t.state(), 1);
    EXPECT_EQ(outcome(t.call("get_today_summary", R"({"limit":-1})")),
              error_reply("invalid args `limit` for command `get_today_summary`: invalid value: integer `-1`, expected "
                          "u64"));
    const json summary = reply_json(t.call("get_today_summary", R"({"limit":6})"));
    EXPECT_EQ(summary["hours"].size(), 24u);
    EXPECT_EQ(summary["queued"], 1);
    EXPECT_EQ(reply_json(t.call("get_today_summary", R"({"limit":0})"))["topApps"], json::array());
}

TEST(DispatchCommands, SecretsThroughTheAllowList) {
    DispatchApp t;
    EXPECT_EQ(outcome(t.call("secrets_available")), "true");
    EXPECT_EQ(outcome(t.call("secret_get", R"({"key":"device_id"})")), "null");
    EXPECT_EQ(outcome(t.call("secret_get", R"({"key":null})")),
              error_reply("invalid args `key` for command `secret_get`: invalid type: null, expected a string"));
    EXPECT_EQ(outcome(t.call("secret_set", R"({"key":"sync_token","value":"tok-1"})")), "null");
    EXPECT_EQ(outcome(t.call("secret_get", R"({"key":"sync_token"})")), R"("tok-1")");
    EXPECT_EQ(outcome(t.call("secret_get", R"({"key":" sync_token"})")), "null");
    EXPECT_EQ(outcome(t.call("secret_set", R"({"key":"db_key","value":"00"})")),
              error_reply("\"db_key\" is not a stored secret"));
    EXPECT_EQ(outcome(t.call("secret_delete", R"({"key":"sync_token"})")), "null");
    EXPECT_EQ(outcome(t.call("secret_delete", R"({"key":"sync_token"})")), "null");  // already gone
    EXPECT_EQ(outcome(t.call("secret_store_state")), R"("usable")");
    t.credentials().set_locked(true);
    EXPECT_EQ(outcome(t.call("secrets_available")), "true");  // "sync_token" does not exist
    // Only the store's state tells a locked keyring from a usable one.
    EXPECT_EQ(outcome(t.call("secret_store_state")), R"("locked")");
    EXPECT_FALSE(t.call("secret_set", R"({"key":"device_id","value":"d"})").ok);
    t.credentials().set_absent(true);
    EXPECT_EQ(outcome(t.call("secret_store_state")), R"("absent")");
}

TEST(DispatchCommands, StatusRepliesAndPrivacyRules) {
    DispatchApp t;
    EXPECT_EQ(outcome(t.call("get_privacy_status")), R"({"count":0,"refreshedAt":null})");
    EXPECT_EQ(outcome(t.call("get_privacy_rules")), "[]");
    EXPECT_EQ(outcome(t.call("get_current_window")), "null");  // before the tracker's first sample

    const json device = reply_json(t.call("get_device_info"));
    EXPECT_EQ(device["app_version"], "0.5.0");
    EXPECT_EQ(device["os"], "Linux");
    const json first_run = reply_json(t.call("get_first_run_info"));
    EXPECT_EQ(first_run["databasePath"],
              (t.env().home() / ".local/share/com.timekelvara.desktop/activity.db").string());
    const json zone = reply_json(t.call("get_timezone"));
    EXPECT_TRUE(zone.is_null() || (zone.is_string() && !zone.get<std::string>().empty()));
}

TEST(DispatchCommands, TrackingSwitchDrivesTheTracker) {
    DispatchApp t;
    t.windows().set_window({"main.cpp - Editor", "/usr/bin/editor", "Editor"});
    EXPECT_EQ(outcome(t.call("get_tracking_status")), "false");

    EXPECT_EQ(outcome(t.call("start_tracking")), "null");
    EXPECT_EQ(outcome(t.call("get_tracking_status")), "true");
    EXPECT_EQ(t.text("SELECT value FROM app_meta WHERE key = 'tracking_paused'"), "0");
    ASSERT_TRUE(t.clock().wait_for_sleepers(1, 5s));  // the first sample is taken
    EXPECT_EQ(reply_json(t.call("get_current_window"))["appName"], "Editor");
    EXPECT_EQ(outcome(t.call("start_tracking")), "null");  // no second loop
    EXPECT_EQ(t.state().tracker->worker.live_loops(), 1);

    t.clock().advance(7s);
    EXPECT_EQ(outcome(t.call("stop_tracking")), "null");
    EXPECT_EQ(outcome(t.call("get_tracking_status")), "false");
    EXPECT_EQ(t.text("SELECT value FROM app_meta WHERE key = 'tracking_paused'"), "1");
    // The open block was stored up to the moment of the stop.
    EXPECT_EQ(t.count("SELECT duration_seconds FROM activity_blocks"), 7);
    EXPECT_EQ(outcome(t.call("stop_tracking")), "null");  // again: nothing open, flag written again
    EXPECT_EQ(t.count("SELECT COUNT(*) FROM activity_blocks"), 1);
}

TEST(DispatchCommands, SmallShellCommands) {
    testing::TempDir tools;
    const fs::path script = testing::fake_xdg_open(tools.path());
    DispatchOptions options;
    options.extensions.push_back(std::make_shared<OpenerExtension>(std::make_shared<XdgOpener>(script.string())));
    DispatchApp t(std::move(options));

    const fs::path logs = t.env().home() / ".local/state/com.timekelvara.desktop/logs";
    EXPECT_EQ(outcome(t.call("log_directory")), json(logs.string()).dump());
    // The folder is not made: the opener's error passes up unchanged.
    EXPECT_EQ(outcome(t.call("reveal_log_directory")),
              error_reply("cannot show " + logs.string() + ": No such file or directory"));
    fs::create_directories(logs);
    EXPECT_EQ(outcome(t.call("reveal_log_directory")), "null");
    EXPECT_EQ(testing::fake_xdg_open_run(script), logs.string() + "\n");

    // The headless shell has no tray: nothing is hidden.
    EXPECT_EQ(outcome(t.call("get_tray_status")), "false");
    EXPECT_EQ(outcome(t.call("hide_to_tray")), "false");
    EXPECT_TRUE(t.app().main_window()->visible());

    t.windows().set_idle_milliseconds(59'900);
    EXPECT_EQ(outcome(t.call("get_idle_seconds")), "59");
    t.windows().fail_idle_reads();
    EXPECT_EQ(outcome(t.call("get_idle_seconds")), "0");
}

TEST(DispatchCommands, WithATrayCommandsRefreshItAndTheWindowHidesIntoIt) {
    DispatchOptions options;
    options.tray = true;
    DispatchApp t(std::move(options));
    RecordingTray& tray = *t.app().recording_tray();
    EXPECT_EQ(outcome(t.call("get_tray_status")), "true");

    // Starting and stopping a timer, and a new snapshot, redraw the tray at once.
    ASSERT_TRUE(t.call("start_timer", json{{"id", new_uuid_v4_text()}}).ok);
    EXPECT_EQ(tray.item(kTrayTimerId)->text, "Stop timer");
    ASSERT_TRUE(t.call("stop_timer").ok);
    EXPECT_EQ(tray.item(kTrayTimerId)->text, "Start timer");
    EXPECT_EQ(tray.item(kTraySyncId)->enabled, false);
    EXPECT_EQ(outcome(t.call("update_tray", R"({"snapshot":{"signedIn":true,"registered":true}})")), "null");
    EXPECT_EQ(tray.item(kTraySyncId)->enabled, true);
    ASSERT_TRUE(t.call("start_focus", json{{"id", new_uuid_v4_text()}}).ok);
    EXPECT_EQ(tray.item(kTrayFocusId)->text, "End focus session");
    ASSERT_TRUE(t.call("start_tracking").ok);
    EXPECT_EQ(tray.item(kTrayTrackingId)->checked, true);
    ASSERT_TRUE(t.call("stop_tracking").ok);
    EXPECT_EQ(tray.item(kTrayTrackingId)->checked, false);
    // A refused tray change is the reply of update_tray; the snapshot is kept all the same.
    tray.fail("set_tooltip", "the tray went away");
    EXPECT_EQ(outcome(t.call("update_tray", R"({"snapshot":{"pulse":40}})")), error_reply("the tray went away"));
    EXPECT_EQ(t.state().tray_snapshot.pulse, 40);
    // ...but never fails a command that started or stopped something.
    EXPECT_TRUE(t.call("start_timer", json{{"id", new_uuid_v4_text()}}).ok);

    const auto hidden_events = [&] {
        int n = 0;
        for (const auto& e : t.app().emitted()) n += e.event == "window://hidden-to-tray" && e.payload == "null";
        return n;
    };
    EXPECT_EQ(outcome(t.call("hide_to_tray")), "true");
    EXPECT_FALSE(t.app().main_window()->visible());
    EXPECT_EQ(outcome(t.call("hide_to_tray")), "true");  // again while hidden: the event again
    EXPECT_EQ(hidden_events(), 2);
}

TEST(DispatchCommands, QuitStoresTheOpenBlockAndEndsTheProgram) {
    DispatchApp t;
    t.windows().set_window({"notes", "/usr/bin/editor", "Editor"});
    ASSERT_TRUE(t.call("start_tracking").ok);
    ASSERT_TRUE(t.clock().wait_for_sleepers(1, 5s));
    t.clock().advance(3s);
    EXPECT_EQ(outcome(t.call("quit_app")), "null");
    EXPECT_EQ(t.wait_for_exit(), 0);
    EXPECT_FALSE(is_running(*t.state().tracker));
    EXPECT_EQ(t.count("SELECT duration_seconds FROM activity_blocks"), 3);
    // Quitting is not pausing: the stored switch still says track at the next start.
    EXPECT_EQ(t.text("SELECT value FROM app_meta WHERE key = 'tracking_paused'"), "0");
}

TEST(DispatchCommands, AllFortyEightNamesAreWired) {
    const std::vector<std::string_view> expected = {
        "list_activity", "list_unsynced_activity", "list_newest_unsynced_activity", "mark_activity_synced", "mark_activity_excluded",
        "mark_activity_refused", "start_tracking", "stop_tracking", "get_tracking_status", "get_current_window", "get_idle_seconds",
        "get_privacy_rules", "get_privacy_status", "refresh_privacy_rules", "secret_get", "secret_set",
        "secret_delete", "secrets_available", "secret_store_state", "start_timer", "stop_timer", "get_running_timer", "list_time_entries",
        "list_unsynced_time_entries_cmd", "mark_time_entries_synced_cmd", "get_projects", "replace_projects_cache",
        "start_focus", "stop_focus", "list_focus_sessions", "list_unsynced_focus_sessions_cmd",
        "mark_focus_sessions_synced_cmd", "get_focus_state", "dismiss_focus_warning", "list_focus_distractions_cmd",
        "get_focus_blocklist_cmd", "save_focus_blocklist_cmd", "update_tray", "get_tray_status", "hide_to_tray",
        "get_today_summary", "get_device_info", "get_first_run_info", "get_timezone", "log_directory",
        "reveal_log_directory", "set_debug_mode", "quit_app"};
    ASSERT_EQ(std::vector<std::string_view>(command_names().begin(), command_names().end()), expected);

    DispatchApp t;
    for (std::string_view name : command_names()) {
        if (name == "quit_app") continue;  // last: it ends the program
        const CommandResult reply = t.call(std::string(name));
        EXPECT_NE(outcome(reply), error_reply("Command " + std::string(name) + " not found")) << name;
    }
    EXPECT_EQ(outcome(t.call("quit_app")), "null");
    EXPECT_EQ(t.wait_for_exit(), 0);
    EXPECT_EQ(t.replies(), static_cast<int>(kCommandCount));  // one reply per message
}

}  // namespace
}  // namespace kelvara
