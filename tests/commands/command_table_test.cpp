// The command listing against the page's committed copy, and against what the
// dispatcher actually takes.
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include "commands/command_listing.h"
#include "records/json_readers.h"
#include "dispatch_fixture.h"

namespace kelvara {
namespace {

using testing::DispatchApp;
using testing::error_reply;
using testing::outcome;

TEST(CommandTable, PageCopyMatchesTheTable) {
    const std::string path = std::string(KELVARA_SOURCE_DIR) + "/web/src/lib/native/command_table.json";
    std::ifstream in(path, std::ios::binary);
    std::ostringstream committed;
    committed << in.rdbuf();
    const std::string listing = command_listing_json();
    EXPECT_EQ(committed.str(), listing) << path << " differs from the command table; run scripts/command-table "
                                        << "or write this text there:\n"
                                        << listing;
}

TEST(CommandTable, ListingFollowsTheNamesAndTheRules) {
    const auto& listing = command_listing();
    ASSERT_EQ(listing.size(), kCommandCount);
    std::vector<std::string_view> async;
    for (std::size_t i = 0; i < listing.size(); ++i) {
        EXPECT_EQ(listing[i].name, command_names()[i]);
        if (listing[i].async) async.push_back(listing[i].name);
    }
    // Those that wait on the network or the keyring.
    EXPECT_EQ(async, (std::vector<std::string_view>{"refresh_privacy_rules", "secret_get", "secret_set",
                                                    "secret_delete", "secrets_available", "secret_store_state"}));
    // A few rows in full: the forms the page types its calls with.
    const auto row = [&](std::string_view name) {
        for (const auto& each : listing) {
            if (each.name == name) return each;
        }
        ADD_FAILURE() << name << " is not listed";
        return CommandListing{};
    };
    const auto start_timer = row("start_timer");
    ASSERT_EQ(start_timer.args.size(), 3U);
    EXPECT_EQ(start_timer.args[0].key, "id");
    EXPECT_EQ(start_timer.args[0].kind, "text");
    EXPECT_TRUE(start_timer.args[0].required);
    EXPECT_EQ(start_timer.args[1].key, "projectId");
    EXPECT_FALSE(start_timer.args[1].required);
    EXPECT_EQ(start_timer.reply, "TimeEntry");
    EXPECT_TRUE(start_timer.fails);
    EXPECT_EQ(row("get_running_timer").reply, "TimeEntry|null");
    EXPECT_EQ(row("list_activity").reply, "ActivityBlock[]");
    EXPECT_EQ(row("secret_get").reply, "string|null");
    // A keyring that did not answer is an error, never "nothing stored".
    EXPECT_TRUE(row("secret_get").fails);
    EXPECT_EQ(row("mark_activity_synced").reply, "null");
    EXPECT_EQ(row("get_tracking_status").reply, "boolean");
    EXPECT_EQ(row("replace_projects_cache").reply, "integer");
    EXPECT_EQ(row("get_idle_seconds").reply, "integer");
    EXPECT_EQ(row("quit_app").reply, "never");
    EXPECT_TRUE(row("refresh_privacy_rules").async);
    EXPECT_EQ(row("refresh_privacy_rules").reply, "PrivacyStatus");
}

// What the listing says a command takes is what the dispatcher asks for: a
// byte payload is refused on the first listed key, an empty object on the
// first required one. Neither runs a body.
TEST(CommandTable, DispatcherTakesTheListedKeysInOrder) {
    DispatchApp t;
    for (const CommandListing& command : command_listing()) {
        if (command.args.empty()) continue;
        const std::string name(command.name);
        EXPECT_EQ(outcome(t.call(name, RawPayload{{1}})),
                  error_reply(bytes_payload_error(name, command.args.front().key)))
            << name;
        for (const auto& each : command.args) {
            if (!each.required) continue;
            EXPECT_EQ(outcome(t.call(name)), error_reply(missing_key_error(name, each.key))) << name;
            break;
        }
    }
}

// A request body is refused from its size against the command's limit: the
// largest arguments the page sends must fit, and a command without any
// takes little more than "{}".
TEST(CommandTable, BodyLimitsFitTheLargestArguments) {
    const auto ids = [](std::size_t n) {
        nlohmann::json list = nlohmann::json::array();
        for (std::size_t i = 0; i < n; ++i) list.push_back("00000000-0000-4000-8000-" + std::to_string(100000000000 + i));
        return list;
    };
    // A blocklist as long as the store keeps.
    const nlohmann::json rule = {{"ruleType", "domain"}, {"matchValue", std::string(120, 'x') + ".example"}};
    const nlohmann::json rules(kMaxJsonTextBytes / (rule.dump().size() + 1), rule);
    const struct {
        const char* command;
        nlohmann::json args;
    } largest[] = {
        {"mark_activity_synced", {{"ids", ids(2000)}}},
        {"mark_time_entries_synced_cmd", {{"ids", ids(2000)}}},
        {"save_focus_blocklist_cmd", {{"blocklist", rules}}},
        {"start_focus", {{"id", "x"}, {"blocklist", rules}, {"plannedMinutes", 25}, {"deviceId", "d"}}},
        {"secret_set", {{"key", "sync_token"}, {"value", std::string(16 * 1024, 't')}}},
        {"start_timer", {{"id", "x"}, {"projectId", "p"}, {"description", std::string(8 * 1024, 'd')}}},
    };
    for (const auto& each : largest)
        EXPECT_GE(command_body_limit(each.command), each.args.dump(2).size()) << each.command;
    for (const CommandListing& command : command_listing()) {
        if (!command.args.empty()) continue;
        EXPECT_LE(command_body_limit(command.name), 2048u) << command.name;
    }
    EXPECT_EQ(command_body_limit("no_such_command"), kSmallCommandBodyBytes);
}

}  // namespace
}  // namespace kelvara
