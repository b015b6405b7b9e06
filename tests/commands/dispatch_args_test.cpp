// Argument taking as the page meets it: every argument kind over the values
// that trip readers, through the real dispatcher on the headless back end. A
// value that cannot be taken gives the fixed texts and runs no body.
#include <functional>

#include "db/activity_blocks.h"
#include "db/focus_blocklist.h"
#include "dispatch_fixture.h"
#include "support/uuid.h"

namespace kelvara {
namespace {

using namespace std::chrono_literals;

using testing::DispatchApp;
using testing::error_reply;
using testing::json;
using testing::outcome;

constexpr const char* kOk = "ok";

struct Row {
    std::string command;
    std::string key;
    std::string first_key;  // the command's first JSON argument: a byte payload fails on it
    std::function<json()> base;  // the other arguments, fresh for each call
    std::string wrong_kind;
    std::string good;
    // missing, null, wrong kind, 5.0, 1e2, -1, 2^63, 2^64-1, good: kOk (the body
    // ran and succeeded) or the reason of an invalid-args error ("" for the
    // missing-key error).
    std::array<std::string, 9> expected;
    // What the body would change, as text; unchanged after every refusal.
    std::function<std::string()> probe;
    // Undoes what a successful call did, so that the next column starts alike.
    std::function<void()> reset;
};

std::array<std::string, 5> numbers_refused(const std::string& expected) {
    return {"invalid type: floating point `5.0`, expected " + expected,
            "invalid type: floating point `100.0`, expected " + expected,
            "invalid type: integer `-1`, expected " + expected,
            "invalid type: integer `9223372036854775808`, expected " + expected,
            "invalid type: integer `18446744073709551615`, expected " + expected};
}

std::array<std::string, 9> outcomes(std::string missing, std::string null, std::string wrong,
                                    std::array<std::string, 5> numbers, std::string good) {
    return {std::move(missing), std::move(null), std::move(wrong), numbers[0], numbers[1], numbers[2],
            numbers[3], numbers[4], std::move(good)};
}

TEST(DispatchArgs, EveryKindOverTheValuesThatTripReaders) {
    DispatchApp t;
    AppState& state = t.state();
    const std::string block_id = new_uuid_v4_text();
    {
        auto lock = state.db.lock();
        ASSERT_TRUE(insert_activity_block(lock.conn(), block_id, "Editor", "notes", std::nullopt,
                                          now_utc() - std::chrono::minutes(5), now_utc()));
    }
    ASSERT_TRUE(t.call("update_tray", R"({"snapshot":{"pulse":1}})").ok);

    const auto nothing = [] { return json::object(); };
    const auto fresh_id = [] { return json{{"id", new_uuid_v4_text()}}; };
    const auto no_reset = [] {};
    const auto count = [&t](std::string sql) { return [&t, sql] { return std::to_string(t.count(sql)); }; };

    const std::vector<Row> rows = {
        {"list_activity", "limit", "limit", nothing, R"("5")", "3",
         outcomes(kOk, kOk, "invalid type: string, expected i64",
                  {"invalid type: floating point `5.0`, expected i64",
                   "invalid type: floating point `100.0`, expected i64", kOk,
                   "invalid value: integer `9223372036854775808`, expected i64",
                   "invalid value: integer `18446744073709551615`, expected i64"},
                  kOk),
         [] { return std::string(); }, no_reset},
        {"get_today_summary", "limit", "limit", nothing, "false", "0",
         outcomes(kOk, kOk, "invalid type: boolean `false`, expected u64",
                  {"invalid type: floating point `5.0`, expected u64",
                   "invalid type: floating point `100.0`, expected u64",
                   "invalid value: integer `-1`, expected u64", kOk, kOk},
                  kOk),
         [] { return std::string(); }, no_reset},
        {"start_timer", "id", "id", nothing, "true", json(new_uuid_v4_text()).dump(),
         outcomes("", "invalid type: null, expected a string", "invalid type: boolean `true`, expected a string",
                  numbers_refused("a string"), kOk),
         count("SELECT COUNT(*) FROM time_entries"), [&t] { ASSERT_TRUE(t.call("stop_timer").ok); }},
        {"start_timer", "projectId", "id", fresh_id, "[]", R"("p1")",
         outcomes(kOk, kOk, "invalid type: sequence, expected a string", numbers_refused("a string"), kOk),
         count("SELECT COUNT(*) FROM time_entries"), [&t] { ASSERT_TRUE(t.call("stop_timer").ok); }},
        {"set_debug_mode", "enabled", "enabled", nothing, R"("true")", "false",
         outcomes("", "invalid type: null, expected a boolean", "invalid type: string, expected a boolean",
                  numbers_refused("a boolean"), kOk),
         [&state] { return std::to_string(state.debug_mode.load()); }, no_reset},
        {"mark_activity_synced", "ids", "ids", nothing, json::array({block_id, 1}).dump(),
         json::array({block_id}).dump(),
         outcomes("", "invalid type: null, expected a sequence", "invalid type: integer `1`, expected a string",
                  numbers_refused("a sequence"), kOk),
         count("SELECT COUNT(*) FROM activity_blocks WHERE synced = 1"), no_reset},
        {"replace_projects_cache", "projects", "projects", nothing, R"({"id":"p","name":"n"})", R"([["p","n"]])",
         outcomes("", "invalid type: null, expected a sequence", "invalid type: map, expected a sequence",
                  numbers_refused("a sequence"), kOk),
         count("SELECT COUNT(*) FROM projects"), no_reset},
        {"save_focus_blocklist_cmd", "blocklist", "blocklist", nothing, R"([{"ruleType":"app"}])",
         R"([["app","Chat"]])",
         outcomes("", "invalid type: null, expected a sequence", "missing field `matchValue`",
                  numbers_refused("a sequence"), kOk),
         [&t] { return t.text("SELECT value FROM app_meta WHERE key = 'focus_blocklist'").value_or("none"); },
         no_reset},
        {"start_focus", "blocklist", "id", fresh_id, R"("app")", R"([["app","x"]])",
         outcomes(kOk, kOk, "invalid type: string, expected a sequence", numbers_refused("a sequence"), kOk),
         count("SELECT COUNT(*) FROM focus_sessions"), [&t] { ASSERT_TRUE(t.call("stop_focus").ok); }},
        {"update_tray", "snapshot", "snapshot", nothing, "true", R"({"pulse":5})",
         outcomes(kOk, kOk, "invalid type: boolean `true`, expected struct TraySnapshot",
                  numbers_refused("struct TraySnapshot"), kOk),
         [&state] {
             std::lock_guard lock(state.tray_snapshot_mutex);
             return std::to_string(state.tray_snapshot.pulse.value_or(-1));
         },
         no_reset},
    };

    const std::array<std::string, 9> columns = {"", "null", "", "5.0", "1e2", "-1", "9223372036854775808",
                                                "18446744073709551615", ""};
    for (const Row& r : rows) {
        const std::string where = r.command + " " + r.key;
        for (std::size_t c = 0; c < columns.size(); ++c) {
            std::string value = columns[c];
            if (c == 2) value = r.wrong_kind;
            if (c == 8) value = r.good;
            json arguments = r.base();
            arguments["unrelated"] = {{"deep", json::array({1, 2})}};
            if (!value.empty()) arguments[r.key] = json::parse(value);

            const std::string before = r.probe();
            const CommandResult reply = t.call(r.command, arguments);
            const std::string& expected = r.expected[c];
            if (expected == kOk) {
                EXPECT_TRUE(reply.ok) << where << " with " << value << ": " << reply.json;
                if (reply.ok) r.reset();
                continue;
            }
            const std::string text = expected.empty()
                                         ? "command " + r.command + " missing required key " + r.key
                                         : "invalid args `" + r.key + "` for command `" + r.command + "`: " + expected;
            EXPECT_EQ(outcome(reply), error_reply(text)) << where << " with " << (value.empty() ? "no key" : value);
            EXPECT_EQ(r.probe(), before) << where << " changed something with " << value;
        }
        // A byte payload in place of the argument object refuses the first argument, optional ones too.
        const std::string before = r.probe();
        EXPECT_EQ(outcome(t.call(r.command, RawPayload{{1, 2, 3}})),
                  error_reply("command " + r.command + " expected a value for key " + r.first_key +
                              " but the IPC call used a bytes payload"))
            << where;
        EXPECT_EQ(r.probe(), before) << where;
    }
}

TEST(DispatchArgs, NamesAreMatchedExactlyAndOthersGetTheShellsReply) {
    DispatchApp t;
    for (const std::string name : {"Quit_app", "quit_app ", " quit_app", "quit-app", "QUIT_APP", "quit", "",
                                   "list_unsynced_focus_sessions_cmdx", "list_activit"}) {
        EXPECT_EQ(outcome(t.call(name)), error_reply("Command " + name + " not found")) << name;
    }
    // An extension's name is checked against the window's grants before anything else.
    EXPECT_EQ(outcome(t.call("plugin:nothing|quit_app")),
              error_reply("plugin:nothing|quit_app is not allowed for the window main"));
    EXPECT_EQ(outcome(t.call("get_tracking_status")), "false");  // none of them reached quit_app
}

TEST(DispatchArgs, ArgumentsThatAreNoObjectHaveNoKeys) {
    DispatchApp t;
    for (const char* not_object : {R"([{"id":"x"}])", R"("id")", "5", "null"}) {
        const json arguments = json::parse(not_object);
        EXPECT_EQ(outcome(t.call("start_timer", arguments)), error_reply("command start_timer missing required key id"))
            << not_object;
        EXPECT_TRUE(t.call("list_activity", arguments).ok) << not_object;       // the optional limit is none
        EXPECT_EQ(outcome(t.call("get_tracking_status", arguments)), "false");  // takes no arguments
    }
    EXPECT_EQ(t.count("SELECT COUNT(*) FROM time_entries"), 0);
    // A command without JSON arguments does not look at a byte payload either.
    EXPECT_EQ(outcome(t.call("get_tracking_status", RawPayload{{0xff}})), "false");
    // Keys differing only in letter case count as missing.
    EXPECT_EQ(outcome(t.call("secret_get", R"({"Key":"device_id"})")),
              error_reply("command secret_get missing required key key"));
}

TEST(DispatchArgs, ValuesAreTakenInTheRowsOrder) {
    DispatchApp t;
    // The state comes before any JSON argument...
    DispatchApp without(testing::without_state());
    EXPECT_EQ(outcome(without.call("start_timer", R"({"projectId":5})")),
              error_reply("shared state not registered for field `state` on command `start_timer`"));
    // ...then the keys in the table's order: the first that fails is the reply.
    EXPECT_EQ(outcome(t.call("start_focus", R"({"deviceId":1,"plannedMinutes":"x","blocklist":5})")),
              error_reply("command start_focus missing required key id"));
    EXPECT_EQ(outcome(t.call("start_focus", R"({"id":"a","deviceId":1,"plannedMinutes":"x","blocklist":5})")),
              error_reply("invalid args `blocklist` for command `start_focus`: invalid type: integer `5`, expected a "
                          "sequence"));
    EXPECT_EQ(outcome(t.call("start_focus", R"({"id":"a","deviceId":1,"plannedMinutes":"x"})")),
              error_reply("invalid args `plannedMinutes` for command `start_focus`: invalid type: string, expected "
                          "i64"));
    EXPECT_EQ(outcome(t.call("start_focus", R"({"id":"a","deviceId":1})")),
              error_reply("invalid args `deviceId` for command `start_focus`: invalid type: integer `1`, expected a "
                          "string"));
    EXPECT_EQ(outcome(t.call("secret_set", R"({"value":"v"})")),
              error_reply("command secret_set missing required key key"));
    EXPECT_EQ(outcome(t.call("list_focus_distractions_cmd", R"({"limit":"x"})")),
              error_reply("command list_focus_distractions_cmd missing required key sessionId"));
    // A body's own error comes only once every value was taken.
    EXPECT_EQ(outcome(t.call("start_focus", R"({"id":"abc"})")), error_reply("invalid focus session id"));
    EXPECT_EQ(t.count("SELECT COUNT(*) FROM focus_sessions"), 0);
}

TEST(DispatchArgs, WithoutTheSharedStateOnlyCommandsThatTakeNoneAnswer) {
    DispatchApp t(testing::without_state());
    for (const char* name : {"get_tracking_status", "list_activity", "secret_get", "update_tray", "set_debug_mode",
                             "get_today_summary", "refresh_privacy_rules"}) {
        EXPECT_EQ(outcome(t.call(name, R"({"limit":"bad"})")),
                  error_reply(std::string("shared state not registered for field `state` on command `") + name + "`"))
            << name;
    }
    EXPECT_TRUE(t.call("get_device_info").ok);
    EXPECT_TRUE(t.call("get_tray_status").ok);
    EXPECT_EQ(outcome(t.call("get_idle_seconds")), "0");  // no source without the state's tracker
    EXPECT_TRUE(t.call("log_directory").ok);
}

}  // namespace
}  // namespace kelvara
