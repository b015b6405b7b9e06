#include "records/json_forms.h"
#include "records/json_readers.h"

#include <gtest/gtest.h>

#include <limits>

namespace kelvara {
namespace {

struct Golden {
    const char* name;
    std::string written;
    std::string expected;
};

const std::string kAt = "2026-03-01T09:00:00Z";
const std::string kLater = "2026-03-01T09:25:00Z";

FocusSession full_session() {
    return FocusSession{"s1", kAt, kLater, 25, {{"app", "Slack"}, {"domain", "reddit.com"}}, "completed", 2,
                        "d1", kAt, true};
}

FocusWarning full_warning() { return FocusWarning{"s1", "Slack", "general", "app", "slack", kLater, 3}; }

TEST(JsonForms, EveryRecordEmptyAndFull) {
    const std::vector<Golden> cases = {
        {"ActivityBlock empty", to_json_text(ActivityBlock{}),
         R"({"id":"","appName":"","windowTitle":"","processName":null,"startTime":"","endTime":"","durationSeconds":0,"synced":false,"excludedAt":null})"},
        {"ActivityBlock full",
         to_json_text(ActivityBlock{"b1", "Firefox", "Docs", "firefox", kAt, kLater, -5, true, kLater}),
         R"({"id":"b1","appName":"Firefox","windowTitle":"Docs","processName":"firefox","startTime":"2026-03-01T09:00:00Z","endTime":"2026-03-01T09:25:00Z","durationSeconds":-5,"synced":true,"excludedAt":"2026-03-01T09:25:00Z"})"},
        {"Project empty", to_json_text(Project{}),
         R"({"id":"","name":"","color":null,"archived":false,"createdAt":null})"},
        {"Project full", to_json_text(Project{"p1", "Client", "#ff0000", true, kAt}),
         R"({"id":"p1","name":"Client","color":"#ff0000","archived":true,"createdAt":"2026-03-01T09:00:00Z"})"},
        {"FocusRule empty", to_json_text(FocusRule{}), R"({"ruleType":"","matchValue":""})"},
        {"FocusRule full", to_json_text(FocusRule{"domain", "reddit.com"}),
         R"({"ruleType":"domain","matchValue":"reddit.com"})"},
        {"FocusSession empty (running, no plan, empty blocklist)", to_json_text(FocusSession{}),
         R"({"id":"","startedAt":"","endedAt":null,"plannedMinutes":null,"blocklist":[],"outcome":null,"distractionCount":0,"deviceId":null,"createdAt":"","synced":false})"},
        {"FocusSession full", to_json_text(full_session()),
         R"({"id":"s1","startedAt":"2026-03-01T09:00:00Z","endedAt":"2026-03-01T09:25:00Z","plannedMinutes":25,"blocklist":[{"ruleType":"app","matchValue":"Slack"},{"ruleType":"domain","matchValue":"reddit.com"}],"outcome":"completed","distractionCount":2,"deviceId":"d1","createdAt":"2026-03-01T09:00:00Z","synced":true})"},
        {"FocusDistraction empty", to_json_text(FocusDistraction{}),
         R"({"id":"","sessionId":"","appName":"","windowTitle":"","ruleType":"","matchValue":"","noticedAt":""})"},
        {"FocusDistraction full",
         to_json_text(FocusDistraction{"x1", "s1", "Slack", "general", "app", "slack", kAt}),
         R"({"id":"x1","sessionId":"s1","appName":"Slack","windowTitle":"general","ruleType":"app","matchValue":"slack","noticedAt":"2026-03-01T09:00:00Z"})"},
        {"TimeEntry empty (running, no project, no description)", to_json_text(TimeEntry{}),
         R"({"id":"","projectId":null,"description":null,"startTime":"","endTime":null,"source":"","createdAt":"","synced":false})"},
        {"TimeEntry full", to_json_text(TimeEntry{"t1", "p1", "Review", kAt, kLater, "timer", kAt, true}),
         R"({"id":"t1","projectId":"p1","description":"Review","startTime":"2026-03-01T09:00:00Z","endTime":"2026-03-01T09:25:00Z","source":"timer","createdAt":"2026-03-01T09:00:00Z","synced":true})"},
        {"TodaySummary empty", to_json_text(TodaySummary{}),
         R"({"date":"","activeSeconds":0,"topApps":[],"appCount":0,"hours":[],"currentSlot":0,"queued":0})"},
        {"TodaySummary full",
         to_json_text(TodaySummary{"2026-03-01", 5400, {{"Firefox", 3600}, {"Slack", 1800}},
                                   std::numeric_limits<std::uint64_t>::max(), {0, 1800, 3600}, 23, 4}),
         R"({"date":"2026-03-01","activeSeconds":5400,"topApps":[{"appName":"Firefox","seconds":3600},{"appName":"Slack","seconds":1800}],"appCount":18446744073709551615,"hours":[0,1800,3600],"currentSlot":23,"queued":4})"},
        {"TopApp empty", to_json_text(TopApp{}), R"({"appName":"","seconds":0})"},
        {"TopApp full", to_json_text(TopApp{"Firefox", std::numeric_limits<std::int64_t>::min()}),
         R"({"appName":"Firefox","seconds":-9223372036854775808})"},
        {"DeepLinkAction show", to_json_text(DeepLinkAction{}), R"({"kind":"show"})"},
        {"DeepLinkAction openPrivacy", to_json_text(DeepLinkAction{DeepLinkAction::Kind::OpenPrivacy, 7}),
         R"({"kind":"openPrivacy"})"},
        {"DeepLinkAction startFocus", to_json_text(DeepLinkAction{DeepLinkAction::Kind::StartFocus, 25}),
         R"({"kind":"startFocus","minutes":25})"},
        {"DeviceInfo empty (no time zone)", to_json_text(DeviceInfo{}),
         R"({"name":"","os":"","timezone":null,"app_version":"","os_version":"","arch":""})"},
        {"DeviceInfo full", to_json_text(DeviceInfo{"host", "Linux", "Europe/Berlin", "0.5.0", "Debian 12", "x86_64"}),
         R"({"name":"host","os":"Linux","timezone":"Europe/Berlin","app_version":"0.5.0","os_version":"Debian 12","arch":"x86_64"})"},
        {"FirstRunInfo empty", to_json_text(FirstRunInfo{}),
         R"({"os":"","permissions":[],"facts":[],"databasePath":""})"},
        {"FirstRunInfo full",
         to_json_text(FirstRunInfo{"Linux",
                                   {{"k1", "Windows", "why", PermissionState::NotRequired, std::nullopt},
                                    {"k2", "Keyring", "why", PermissionState::AskedByTheSystem, "settings:"},
                                    {"k3", "Idle", "why", PermissionState::Unavailable, std::nullopt}},
                                   {"fact one", "fact two"},
                                   "/data/activity.db"}),
         R"({"os":"Linux","permissions":[{"key":"k1","name":"Windows","why":"why","state":"not-required","settingsUrl":null},{"key":"k2","name":"Keyring","why":"why","state":"asked-by-the-system","settingsUrl":"settings:"},{"key":"k3","name":"Idle","why":"why","state":"unavailable","settingsUrl":null}],"facts":["fact one","fact two"],"databasePath":"/data/activity.db"})"},
        {"FirstRunPermission empty", to_json_text(FirstRunPermission{}),
         R"({"key":"","name":"","why":"","state":"not-required","settingsUrl":null})"},
        {"FocusState empty", to_json_text(FocusState{}), R"({"session":null,"warning":null,"watching":false})"},
        {"FocusState full", to_json_text(FocusState{full_session(), full_warning(), true}),
         R"({"session":{"id":"s1","startedAt":"2026-03-01T09:00:00Z","endedAt":"2026-03-01T09:25:00Z","plannedMinutes":25,"blocklist":[{"ruleType":"app","matchValue":"Slack"},{"ruleType":"domain","matchValue":"reddit.com"}],"outcome":"completed","distractionCount":2,"deviceId":"d1","createdAt":"2026-03-01T09:00:00Z","synced":true},"warning":{"sessionId":"s1","appName":"Slack","windowTitle":"general","ruleType":"app","matchValue":"slack","noticedAt":"2026-03-01T09:25:00Z","distractionCount":3},"watching":true})"},
        {"FocusWarning empty", to_json_text(FocusWarning{}),
         R"({"sessionId":"","appName":"","windowTitle":"","ruleType":"","matchValue":"","noticedAt":"","distractionCount":0})"},
        {"CurrentActivity empty", to_json_text(CurrentActivity{}),
         R"({"appName":"","windowTitle":"","processName":null,"idle":false,"idleSeconds":0})"},
        {"CurrentActivity full", to_json_text(CurrentActivity{"Firefox", "Docs", "firefox", true, 61}),
         R"({"appName":"Firefox","windowTitle":"Docs","processName":"firefox","idle":true,"idleSeconds":61})"},
        {"PrivacyStatus empty (never refreshed)", to_json_text(PrivacyStatus{}), R"({"count":0,"refreshedAt":null})"},
        {"PrivacyStatus full", to_json_text(PrivacyStatus{3, kAt}),
         R"({"count":3,"refreshedAt":"2026-03-01T09:00:00Z"})"},
        {"PrivacyRule empty", to_json_text(PrivacyRule{}),
         R"({"id":"","userId":null,"ruleType":"","matchValue":"","mode":"","createdAt":null})"},
        {"PrivacyRule full", to_json_text(PrivacyRule{"r1", "u1", "domain", "bank.com", "never_record", kAt}),
         R"({"id":"r1","userId":"u1","ruleType":"domain","matchValue":"bank.com","mode":"never_record","createdAt":"2026-03-01T09:00:00Z"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.written, c.expected) << c.name;
}

TEST(JsonForms, ListsOptionalsAndReplyScalars) {
    EXPECT_EQ(to_json_text(std::vector<Project>{}), "[]");
    EXPECT_EQ(write_focus_rules_json({}), "[]");
    EXPECT_EQ(write_focus_rules_json({{"app", "Slack"}, {"domain", "x.org"}}),
              R"([{"ruleType":"app","matchValue":"Slack"},{"ruleType":"domain","matchValue":"x.org"}])");
    EXPECT_EQ(to_json_text(std::optional<TimeEntry>()), "null");
    EXPECT_EQ(to_json_text(std::optional<CurrentActivity>(CurrentActivity{})),
              R"({"appName":"","windowTitle":"","processName":null,"idle":false,"idleSeconds":0})");
    EXPECT_EQ(to_json_text(true), "true");
    EXPECT_EQ(to_json_text(std::int64_t{-1}), "-1");
    EXPECT_EQ(to_json_text(std::uint64_t{18446744073709551615u}), "18446744073709551615");
    EXPECT_EQ(to_json_text(std::optional<std::string>()), "null");
    EXPECT_EQ(to_json_text("NO_RUNNING_TIMER"), R"("NO_RUNNING_TIMER")");
}

TEST(JsonForms, EscapesOnlyQuoteBackslashAndControlCharacters) {
    const std::string title = std::string("a\"b\\c\td\ne\rf\bg\fh") + '\0' + "\x01\x1f" + "\x7f/ü日本\u2028😀";
    const std::string written = to_json_text(title);
    EXPECT_EQ(written, "\"a\\\"b\\\\c\\td\\ne\\rf\\bg\\fh\\u0000\\u0001\\u001f\x7f/ü日本\u2028😀\"");

    // The text reads back unchanged through the strict reader.
    const auto back = read_focus_rules_text(write_focus_rules_json({{"app", title}}));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->at(0).match_value, title);
}

TEST(JsonForms, IllFormedUtf8IsWrittenWithReplacementCharacters) {
    ActivityBlock block;
    block.window_title = "ok \xC3 \xFF\xFE end";  // a truncated sequence and two bytes that never occur
    block.app_name = "\xED\xA0\x80";               // an encoded surrogate
    const std::string written = to_json_text(block);
    EXPECT_NE(written.find(R"("appName":"���")"), std::string::npos) << written;
    EXPECT_NE(written.find(R"("windowTitle":"ok � �� end")"), std::string::npos) << written;
    // What was written is valid JSON that a strict parser takes.
    EXPECT_TRUE(nlohmann::json::accept(written));
}

}  // namespace
}  // namespace kelvara
