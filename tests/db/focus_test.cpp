#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "records/json_forms.h"
#include "records/json_readers.h"
#include "db/focus_blocklist.h"
#include "db/focus_distractions.h"
#include "db/focus_sessions.h"
#include "db/store.h"
#include "db/title_cipher.h"
#include "store_fixture.h"
#include "support/uuid.h"

namespace kelvara {
namespace {

using namespace std::chrono_literals;
using testing::at, testing::kId, testing::kOtherId;

const std::vector<FocusRule> kRules = {{"domain", "youtube.com"}, {"app", "Slack"}};

class FocusSessions : public testing::StoreTest {
protected:
    Result<FocusSession> start(const std::string& id, std::vector<FocusRule> rules = {},
                               std::optional<std::int64_t> minutes = std::nullopt,
                               std::optional<std::string> device = std::nullopt,
                               Instant t = at("2025-03-04T09:00:00Z")) {
        return start_focus_in_store(conn_, id, rules, minutes, device, t, t + 1ms);
    }

    void insert_ended(const std::string& started_at, int synced = 0) {
        insert_finished("focus_sessions", "started_at", "ended_at", started_at, synced);
    }
};

TEST(FocusSessionId, TheFourUuidFormsBecomeTheCanonicalText) {
    testing::expect_uuid_id_forms(parse_focus_session_id, kId,
                                  {"0F8FAD5B-D9CB-469F-A165-70867728950E", "{0F8FAD5B-D9CB-469F-A165-70867728950E}",
                                   "0f8fad5bd9cb469fa16570867728950e", "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"},
                                  {"abc", "", "0f8fad5b-d9cb-469f-a165-70867728950e "}, "invalid focus session id");
}

TEST_F(FocusSessions, StartKeepsItsOwnBlocklistAndAnswersTheRowReadBack) {
    const Instant t = at("2025-03-04T09:00:00.25+00:00");
    auto session = start_focus_in_store(conn_, kId, kRules, 25, std::string("  device-7 \n"), t, t + 1us);
    ASSERT_TRUE(session.has_value()) << session.error();
    EXPECT_EQ(*session, (FocusSession{kId, "2025-03-04T09:00:00.250+00:00", std::nullopt, 25, kRules, std::nullopt, 0,
                                      "device-7", "2025-03-04T09:00:00.250001+00:00", false}));
    EXPECT_EQ(text("SELECT blocklist FROM focus_sessions"),
              R"([{"ruleType":"domain","matchValue":"youtube.com"},{"ruleType":"app","matchValue":"Slack"}])");
    EXPECT_EQ(*running_focus_session(conn_), session.value());

    // A new default saved meanwhile does not reach the running session.
    ASSERT_TRUE(save_focus_blocklist_in_store(conn_, {{"app", "Mail"}}).has_value());
    EXPECT_EQ((*running_focus_session(conn_))->blocklist, kRules);
}

TEST_F(FocusSessions, PlannedMinutesAndDeviceId) {
    struct Case {
        std::optional<std::int64_t> minutes;
        std::optional<std::string> device;
        std::optional<std::int64_t> stored_minutes;
        std::optional<std::string> stored_device;
    };
    const Case cases[] = {
        {25, std::string("dev"), 25, std::string("dev")},
        {0, std::string("  "), std::nullopt, std::nullopt},
        {-5, std::string(""), std::nullopt, std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {1, std::string("\u00a0d e\u2003"), 1, std::string("d e")},
    };
    for (const Case& c : cases) {
        auto session = start(new_uuid_v4_text(), {}, c.minutes, c.device);
        ASSERT_TRUE(session.has_value()) << session.error();
        EXPECT_EQ(session->planned_minutes, c.stored_minutes);
        EXPECT_EQ(session->device_id, c.stored_device);
        EXPECT_TRUE(session->blocklist.empty());
        EXPECT_EQ(text("SELECT blocklist FROM focus_sessions WHERE ended_at IS NULL"), "[]");
        ASSERT_TRUE(stop_focus_in_store(conn_, std::nullopt, at("2025-03-04T10:00:00Z")).has_value());
    }
}

TEST_F(FocusSessions, OneSessionRunsAtATimeAndIdsAreNotReused) {
    ASSERT_TRUE(start(kId, kRules).has_value());
    auto second = start(kOtherId);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), "FOCUS_ALREADY_RUNNING");
    EXPECT_EQ(count("SELECT COUNT(*) FROM focus_sessions WHERE ended_at IS NULL"), 1);
    EXPECT_EQ((*running_focus_session(conn_))->id, kId);

    ASSERT_TRUE(stop_focus_in_store(conn_, std::string("completed"), at("2025-03-04T10:00:00Z")).has_value());
    auto reused = start(kId);
    ASSERT_FALSE(reused.has_value());
    EXPECT_EQ(reused.error(), "UNIQUE constraint failed: focus_sessions.id");
    EXPECT_TRUE(start(kOtherId).has_value());
}

TEST_F(FocusSessions, StopTrimsTheOutcomeAndNeverEndsBeforeTheStart) {
    struct Case {
        std::optional<std::string> outcome;
        std::optional<std::string> stored_outcome;
        const char* stored_start;
        const char* expected_end;
    };
    const Instant now = at("2025-03-04T10:00:00Z");
    const Case cases[] = {
        {std::string("  completed \t"), std::string("completed"), "2025-03-04T09:00:00+00:00",
         "2025-03-04T10:00:00+00:00"},
        {std::string(""), std::nullopt, "2025-03-04T09:00:00+00:00", "2025-03-04T10:00:00+00:00"},
        {std::string(" \n "), std::nullopt, "2025-03-04T09:00:00+00:00", "2025-03-04T10:00:00+00:00"},
        {std::nullopt, std::nullopt, "2025-03-04T09:00:00+00:00", "2025-03-04T10:00:00+00:00"},
        {std::string("gave up, Cancelled"), std::string("gave up, Cancelled"), "2025-03-04T09:00:00+00:00",
         "2025-03-04T10:00:00+00:00"},
        // The clock was set back while it ran: the end is the start, in UTC.
        {std::string("cancelled"), std::string("cancelled"), "2025-03-04T11:00:00.000000001-01:00",
         "2025-03-04T12:00:00.000000001+00:00"},
        {std::nullopt, std::nullopt, "garbage", "2025-03-04T10:00:00+00:00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored_start);
        exec("INSERT INTO focus_sessions (id, started_at, created_at, synced, distraction_count) VALUES ('" +
             new_uuid_v4_text() + "', '" + c.stored_start + "', 'x', 1, 3)");
        auto stopped = stop_focus_in_store(conn_, c.outcome, now);
        ASSERT_TRUE(stopped.has_value()) << stopped.error();
        EXPECT_EQ(stopped->ended_at, c.expected_end);
        EXPECT_EQ(stopped->outcome, c.stored_outcome);
        EXPECT_FALSE(stopped->synced);
        EXPECT_EQ(stopped->distraction_count, 3);
        auto listed = list_focus_sessions_in_store(conn_, -1);
        auto it = std::find_if(listed->begin(), listed->end(),
                               [&](const FocusSession& s) { return s.id == stopped->id; });
        ASSERT_NE(it, listed->end());
        EXPECT_EQ(*it, *stopped);
    }
}

TEST_F(FocusSessions, StopWithoutARunningSessionChangesNothing) {
    auto none = stop_focus_in_store(conn_, std::string("completed"), at("2025-03-04T10:00:00Z"));
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), "NO_RUNNING_FOCUS");

    ASSERT_TRUE(start(kId).has_value());
    ASSERT_TRUE(stop_focus_in_store(conn_, std::string("completed"), at("2025-03-04T10:00:00Z")).has_value());
    auto again = stop_focus_in_store(conn_, std::string("cancelled"), at("2025-03-04T11:00:00Z"));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "NO_RUNNING_FOCUS");
    EXPECT_EQ(text("SELECT outcome || ' ' || ended_at FROM focus_sessions"), "completed 2025-03-04T10:00:00+00:00");
}

TEST_F(FocusSessions, AFailedStopChangesNothing) {
    ASSERT_TRUE(start(kId).has_value());
    make_commit_fail_after_write_to("focus_sessions");
    exec("CREATE TRIGGER commit_guard_update AFTER UPDATE ON focus_sessions"
         " BEGIN INSERT INTO commit_guard_child VALUES ('dangling'); END");
    auto stopped = stop_focus_in_store(conn_, std::nullopt, at("2025-03-04T10:00:00Z"));
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error(), "FOREIGN KEY constraint failed");
    EXPECT_TRUE(running_focus_session(conn_)->has_value());
}

TEST_F(FocusSessions, ReadBackFailuresOfAStart) {
    expect_start_read_back_fails("focus_sessions", "ended_at = NEW.started_at", [&] { return start(kId); },
                                 "the focus session vanished after starting");
    EXPECT_EQ(count("SELECT COUNT(*) FROM focus_sessions"), 1) << "the inserted row stays";
    expect_start_read_back_fails("focus_sessions", "distraction_count = 'many'", [&] { return start(kOtherId); },
                                 "Invalid column type Text at index: 6, name: distraction_count");
}

TEST_F(FocusSessions, DamagedStoredBlocklistsReadAsEmpty) {
    for (const char* stored : {"{}", "not json", "[", R"([{"ruleType":"app","matchValue":"x"}] trailing)",
                               R"([{"ruleType":"app"}])", R"([{"ruleType":1,"matchValue":"x"}])", "null", "\"[]\""}) {
        SCOPED_TRACE(stored);
        EXPECT_TRUE(parse_stored_blocklist(stored).empty());
    }
    EXPECT_EQ(parse_stored_blocklist(" \n[{\"ruleType\":\"app\",\"matchValue\":\"x\"}]\t"),
              (std::vector<FocusRule>{{"app", "x"}}));

    exec("INSERT INTO focus_sessions (id, started_at, ended_at, created_at, blocklist) VALUES"
         " ('a', '2025-01-01', '2025-01-01', 'x', '{}'), ('b', '2025-01-02', '2025-01-02', 'x', 'not json')");
    auto listed = list_focus_sessions_in_store(conn_, std::nullopt);
    ASSERT_TRUE(listed.has_value()) << listed.error();
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_TRUE(listed->at(0).blocklist.empty());
    EXPECT_TRUE(listed->at(1).blocklist.empty());
}

TEST_F(FocusSessions, ListsOrderLimitAndFilter) {
    for (int i = 0; i < 104; ++i) insert_ended(format_time(at("2025-01-01T00:00:00Z") + i * 1h));
    insert_ended("2020-01-01T00:00:00+00:00", 1);
    ASSERT_TRUE(start(kId, {}, std::nullopt, std::nullopt, at("2026-01-01T00:00:00Z")).has_value());

    std::vector<FocusSession> recent, unsynced;
    ASSERT_NO_FATAL_FAILURE(testing::expect_list_limits(
        [&](std::optional<std::int64_t> limit) { return list_focus_sessions_in_store(conn_, limit); },
        [&](std::optional<std::int64_t> limit) { return list_unsynced_focus_sessions_in_store(conn_, limit); }, kId,
        {.page = 10, .all = 106, .upload = 100, .unsynced = 105}, recent, unsynced));
    EXPECT_EQ(recent.back().started_at, format_time(at("2025-01-01T00:00:00Z") + 95h));
    EXPECT_EQ(unsynced.front().started_at, "2025-01-01T00:00:00+00:00");
}

TEST_F(FocusSessions, TheNewestListReadsTheStartIndexBackwards) {
    expect_newest_rows_from_index("focus_sessions", "idx_focus_sessions_started",
                                  [&] { ASSERT_TRUE(list_focus_sessions_in_store(conn_, 10)); });
}

TEST_F(FocusSessions, MarkSyncedTouchesOnlyEndedSessionsAllOrNothing) {
    std::vector<std::string> ids;
    for (int i = 0; i < 5; ++i) {
        ids.push_back(new_uuid_v4_text());
        exec("INSERT INTO focus_sessions (id, started_at, ended_at, created_at) VALUES ('" + ids.back() +
             "', 'a', 'b', 'c')");
    }
    ASSERT_TRUE(start(kId).has_value());
    ASSERT_TRUE(mark_focus_sessions_synced_in_store(conn_, {}).has_value());
    ASSERT_TRUE(mark_focus_sessions_synced_in_store(conn_, {kId, "unknown"}).has_value());
    EXPECT_EQ(count("SELECT COUNT(*) FROM focus_sessions WHERE synced = 1"), 0);

    exec("CREATE TEMP TRIGGER refuse_third BEFORE UPDATE ON focus_sessions WHEN NEW.id = '" + ids[2] +
         "' BEGIN SELECT RAISE(ABORT, 'mark refused'); END");
    auto failed = mark_focus_sessions_synced_in_store(conn_, ids);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "mark refused");
    EXPECT_EQ(count("SELECT COUNT(*) FROM focus_sessions WHERE synced = 1"), 0);
    exec("DROP TRIGGER refuse_third");
    ASSERT_TRUE(mark_focus_sessions_synced_in_store(conn_, ids).has_value());
    EXPECT_EQ(count("SELECT COUNT(*) FROM focus_sessions WHERE synced = 1"), 5);
}

TEST_F(FocusSessions, ARunningSessionSurvivesARestart) {
    ASSERT_TRUE(start(kId, kRules, 50).has_value());
    reopen();
    auto running = running_focus_session(conn_);
    ASSERT_TRUE(running.has_value() && running->has_value());
    EXPECT_EQ((*running)->blocklist, kRules);
    auto stopped = stop_focus_in_store(conn_, std::string("completed"), at("2025-03-04T10:00:00Z"));
    ASSERT_TRUE(stopped.has_value()) << stopped.error();
    EXPECT_EQ(stopped->planned_minutes, 50);
}

// ---- distractions ----

class FocusDistractions : public FocusSessions {};

TEST_F(FocusDistractions, EachRecordAddsARowAndRaisesTheCount) {
    const TitleCipher& cipher = testing::use_test_title_cipher();
    ASSERT_TRUE(start(kId, kRules).has_value());
    auto first = record_distraction(conn_, kId, "Firefox", "YouTube - cats", "domain", "youtube.com",
                                    at("2025-03-04T09:01:00Z"));
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(*first, 1);
    auto second = record_distraction(conn_, kId, "Slack", "", "app", "Slack", at("2025-03-04T09:02:00.5Z"));
    EXPECT_EQ(*second, 2);
    EXPECT_EQ((*running_focus_session(conn_))->distraction_count, 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM focus_distractions WHERE session_id = '" + std::string(kId) + "'"), 2);

    // Titles are stored encrypted, and read back plain.
    auto stored = text("SELECT window_title FROM focus_distractions WHERE app_name = 'Firefox'");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->rfind("enc1:", 0), 0u);
    EXPECT_EQ(decrypt_title(cipher, *stored), "YouTube - cats");

    auto listed = list_focus_distractions_in_store(conn_, kId, std::nullopt);
    ASSERT_TRUE(listed.has_value()) << listed.error();
    ASSERT_EQ(listed->size(), 2u);
    const FocusDistraction& newest = listed->at(0);
    EXPECT_TRUE(parse_uuid(newest.id).has_value());
    EXPECT_EQ(newest.id, to_string(*parse_uuid(newest.id)));
    EXPECT_EQ(newest, (FocusDistraction{newest.id, kId, "Slack", "", "app", "Slack", "2025-03-04T09:02:00.500+00:00"}));
    EXPECT_EQ(listed->at(1).window_title, "YouTube - cats");

    hide_distraction_titles(*listed);
    EXPECT_EQ(listed->at(1).window_title, "");
    EXPECT_EQ(listed->at(1).app_name, "Firefox");
}

TEST_F(FocusDistractions, AnUnknownSessionLeavesNothingBehind) {
    ASSERT_TRUE(start(kId).has_value());
    auto r = record_distraction(conn_, "no-such-session", "App", "t", "app", "App", at("2025-03-04T09:01:00Z"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Query returned no rows");
    EXPECT_EQ(count("SELECT COUNT(*) FROM focus_distractions"), 0);
    EXPECT_EQ(count("SELECT SUM(distraction_count) FROM focus_sessions"), 0);
    // The connection is usable afterwards: no transaction was left open.
    EXPECT_EQ(*record_distraction(conn_, kId, "App", "t", "app", "App", at("2025-03-04T09:01:00Z")), 1);
}

TEST_F(FocusDistractions, ListOrderAndLimit) {
    ASSERT_TRUE(start(kId).has_value());
    for (int i = 0; i < 25; ++i)
        ASSERT_TRUE(record_distraction(conn_, kId, "App", "t", "app", "App", at("2025-03-04T09:00:00Z") + i * 10s)
                        .has_value());
    auto listed = list_focus_distractions_in_store(conn_, kId, std::nullopt);
    ASSERT_EQ(listed->size(), 20u);
    EXPECT_EQ(listed->front().noticed_at, format_time(at("2025-03-04T09:00:00Z") + 240s));
    EXPECT_TRUE(list_focus_distractions_in_store(conn_, kId, 0)->empty());
    EXPECT_EQ(list_focus_distractions_in_store(conn_, kId, -1)->size(), 25u);
    EXPECT_TRUE(list_focus_distractions_in_store(conn_, kOtherId, std::nullopt)->empty());
}

TEST(FocusState, TheWarningIsShownOnlyWithItsOwnRunningSession) {
    FocusSession running;
    running.id = kId;
    FocusWarning own;
    own.session_id = kId;
    own.distraction_count = 3;
    FocusWarning stale = own;
    stale.session_id = kOtherId;

    EXPECT_EQ(join_focus_state(std::nullopt, own, true), FocusState{});
    EXPECT_EQ(join_focus_state(running, stale, true), (FocusState{running, std::nullopt, true}));
    EXPECT_EQ(join_focus_state(running, std::nullopt, true), (FocusState{running, std::nullopt, true}));
    EXPECT_EQ(join_focus_state(running, own, false), (FocusState{running, own, false}));
}

// ---- saved default blocklist ----

class FocusBlocklist : public testing::StoreTest {};

TEST_F(FocusBlocklist, SavedAsGivenAndReadBackInOrder) {
    EXPECT_TRUE(get_focus_blocklist_in_store(conn_).empty());
    ASSERT_TRUE(save_focus_blocklist_in_store(conn_, {}).has_value());
    EXPECT_EQ(text("SELECT value FROM app_meta WHERE key = 'focus_blocklist'"), "[]");
    EXPECT_TRUE(get_focus_blocklist_in_store(conn_).empty());

    const std::vector<FocusRule> odd = {{"domain", " www.Reddit.com "}, {"app", "Steam"}, {"window", ""},
                                        {"app", "   "}, {"app", "Steam"}};
    ASSERT_TRUE(save_focus_blocklist_in_store(conn_, odd).has_value());
    EXPECT_EQ(get_focus_blocklist_in_store(conn_), odd);
    ASSERT_TRUE(save_focus_blocklist_in_store(conn_, kRules).has_value());
    EXPECT_EQ(get_focus_blocklist_in_store(conn_), kRules);
}

TEST_F(FocusBlocklist, ADamagedOrUnreadableValueReadsAsEmpty) {
    for (const char* stored : {"{\"ruleType\":\"app\",\"matchValue\":\"x\"}", "[{\"ruleType\":\"app\",\"matchV",
                               "[] []", "42"}) {
        SCOPED_TRACE(stored);
        auto stmt = conn_.prepare("INSERT OR REPLACE INTO app_meta (key, value) VALUES ('focus_blocklist', ?1)");
        ASSERT_TRUE(stmt->bind(1, std::string_view(stored)).has_value() && stmt->run().has_value());
        EXPECT_TRUE(get_focus_blocklist_in_store(conn_).empty());
    }
    exec("UPDATE app_meta SET value = X'5B5D' WHERE key = 'focus_blocklist'");  // the bytes of [] as a blob
    EXPECT_TRUE(get_focus_blocklist_in_store(conn_).empty());
    exec("DROP TABLE app_meta");
    EXPECT_TRUE(get_focus_blocklist_in_store(conn_).empty());
    EXPECT_FALSE(save_focus_blocklist_in_store(conn_, kRules).has_value());
}

// The longest blocklist the reader takes is the longest that may be written: a
// longer one would save, then read back as the empty list and watch nothing.
TEST_F(FocusBlocklist, AListTooLongToReadBackIsRefusedWhenWritten) {
    const std::size_t frame = write_focus_rules_json({{"app", ""}}).size();
    const std::vector<FocusRule> longest = {{"app", std::string(kMaxJsonTextBytes - frame, 'a')}};
    const std::vector<FocusRule> too_long = {{"app", std::string(kMaxJsonTextBytes - frame + 1, 'a')}};
    const std::string refusal = "the blocklist is too long: its text takes " + std::to_string(kMaxJsonTextBytes + 1) +
                                " bytes, at most " + std::to_string(kMaxJsonTextBytes) + " are kept";

    ASSERT_TRUE(save_focus_blocklist_in_store(conn_, longest).has_value());
    EXPECT_EQ(get_focus_blocklist_in_store(conn_), longest);
    ASSERT_TRUE(save_focus_blocklist_in_store(conn_, kRules).has_value());
    auto saved = save_focus_blocklist_in_store(conn_, too_long);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), refusal);
    EXPECT_EQ(get_focus_blocklist_in_store(conn_), kRules);

    const Instant t = at("2025-03-04T09:00:00Z");
    auto refused = start_focus_in_store(conn_, kId, too_long, std::nullopt, std::nullopt, t, t);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), refusal);
    EXPECT_EQ(count("SELECT COUNT(*) FROM focus_sessions"), 0);
    auto started = start_focus_in_store(conn_, kId, longest, std::nullopt, std::nullopt, t, t);
    ASSERT_TRUE(started.has_value()) << started.error();
    EXPECT_EQ((*running_focus_session(conn_))->blocklist, longest);
}

}  // namespace
}  // namespace kelvara
