/*
 * Runs the time entry and project store functions against a real SQLite database and checks both
 * the values they return and the rows they leave. Two fixtures share the base that owns `conn_`;
 * the tests count rows from zero, so each needs a store without rows from an earlier test. State
 * that the store functions would not write themselves, such as odd start texts or wrongly typed
 * columns, goes in through plain SQL. Failures in the middle of a write come from temporary
 * triggers that raise an error, after which the tests check that nothing was kept.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "db/projects.h"
#include "db/store.h"
#include "db/time_entries.h"
#include "store_fixture.h"
#include "support/uuid.h"

namespace kelvara {
namespace {

using namespace std::chrono_literals;
using testing::at, testing::kId, testing::kOtherId;

class TimeEntries : public testing::StoreTest {
protected:
    // The creation time is passed as one millisecond after the start, so the two instants differ
    // and a mix-up between them would show in a stored row. Returns the result unchecked, because
    // several tests expect a refusal.
    Result<TimeEntry> start(const std::string& id, std::optional<std::string> project = std::nullopt,
                            std::optional<std::string> description = std::nullopt,
                            Instant t = at("2025-03-04T09:00:00Z")) {
        return start_timer_in_store(conn_, id, project, description, t, t + 1ms);
    }

    // A stopped entry written around our code, for list tests.
    void insert_stopped(const std::string& start_time, int synced = 0) {
        // These rows have an end time, so any number of them can exist beside the single running
        // entry.
        insert_finished("time_entries", "start_time", "end_time", start_time, synced);
    }

    std::vector<std::string> starts(const std::vector<TimeEntry>& entries) {
        std::vector<std::string> out;
        for (const auto& e : entries) out.push_back(e.start_time);
        return out;
    }
};

TEST(TimerId, TheFourUuidFormsBecomeTheCanonicalText) {
    // Upper case, no hyphens, braces and the urn prefix all give `kId`. A leading space is not
    // trimmed away, and the last rejected text is one digit short.
    testing::expect_uuid_id_forms(parse_timer_id, kId,
                                  {"0F8FAD5B-D9CB-469F-A165-70867728950E", "0f8fad5bd9cb469fa16570867728950e",
                                   "{0f8fad5b-d9cb-469f-a165-70867728950e}",
                                   "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"},
                                  {" 0f8fad5b-d9cb-469f-a165-70867728950e", "abc", "",
                                   "0f8fad5b-d9cb-469f-a165-70867728950"},
                                  "invalid timer id");
}

TEST_F(TimeEntries, StartStoresTrimmedTextsAndAnswersTheRowReadBack) {
    // Seven fractional digits go in and nine come out: .1234567 is stored as .123456700, and the
    // creation time 5 ms later as .128456700.
    const Instant t = at("2025-03-04T09:15:02.1234567+00:00");
    // A project of nothing but blanks becomes absent rather than an empty text. The description
    // loses its outer spaces, including the wide U+3000, which a trim for ASCII only would leave
    // in place.
    auto entry = start_timer_in_store(conn_, kId, std::string(" \t "), std::string("  deep work \u3000"), t, t + 5ms);
    ASSERT_TRUE(entry.has_value()) << entry.error();
    EXPECT_EQ(*entry, (TimeEntry{kId, std::nullopt, "deep work", "2025-03-04T09:15:02.123456700+00:00", std::nullopt,
                                 "manual", "2025-03-04T09:15:02.128456700+00:00", false}));
    EXPECT_EQ(text("SELECT user_scope FROM time_entries"), "local");
    // The outer dereference opens the result; what is compared is the optional entry inside it.
    EXPECT_EQ(*running_timer(conn_), entry.value());
}

TEST_F(TimeEntries, OneTimerRunsAtATimeAndIdsAreNotReused) {
    ASSERT_TRUE(start(kId, std::string("p1")).has_value());
    auto second = start(kOtherId);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), "TIMER_ALREADY_RUNNING");
    // The refused start left no row behind, which is why `kOtherId` can still be used at the end
    // of this test.
    EXPECT_EQ(count("SELECT COUNT(*) FROM time_entries"), 1);
    EXPECT_EQ((*running_timer(conn_))->project_id, "p1");

    // With the timer stopped, the next start is no longer refused for a running entry and gets as
    // far as the id's own uniqueness constraint.
    ASSERT_TRUE(stop_timer_in_store(conn_, at("2025-03-04T10:00:00Z")).has_value());
    auto reused = start(kId);
    ASSERT_FALSE(reused.has_value());
    EXPECT_EQ(reused.error(), "UNIQUE constraint failed: time_entries.id");
    EXPECT_EQ(reused.error().kind(), ErrorKind::Constraint);
    EXPECT_EQ(second.error().kind(), ErrorKind::Failed);  // the store's own refusal, a text of ours
    EXPECT_TRUE(start(kOtherId).has_value());
}

TEST_F(TimeEntries, TheIndexHoldsAcrossConnections) {
    auto other = open_store(path());
    ASSERT_TRUE(other.has_value()) << other.error();
    ASSERT_TRUE(start(kId).has_value());
    // Uses the second connection to the same database file, so the refusal has to come from what
    // is stored there and not from anything remembered by `conn_`.
    auto second = start_timer_in_store(*other, kOtherId, std::nullopt, std::nullopt, at("2025-03-04T09:00:00Z"),
                                       at("2025-03-04T09:00:00Z"));
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), "TIMER_ALREADY_RUNNING");
}

TEST_F(TimeEntries, StopEndsTheRunningEntryNeverBeforeItsStart) {
    auto none = stop_timer_in_store(conn_, at("2025-03-04T10:00:00Z"));
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), "NO_RUNNING_TIMER");

    struct Case {
        const char* stored_start;
        const char* expected_end;
    };
    const Instant now = at("2025-03-04T10:00:00Z");
    // The end is the later of now and the start, compared as instants. 14:30:00.5 at +02:00 is
    // 12:30:00.5 UTC, later than 10:00, so it becomes the end. A start that can't be parsed gives
    // nothing to compare with, and now is used.
    for (const Case& c : {Case{"2025-03-04T09:00:00+00:00", "2025-03-04T10:00:00+00:00"},
                          Case{"2025-03-04T10:00:00+00:00", "2025-03-04T10:00:00+00:00"},
                          // The clock was set back: the end is the start, written in UTC.
                          Case{"2025-03-04T14:30:00.5+02:00", "2025-03-04T12:30:00.500+00:00"},
                          Case{"not a time", "2025-03-04T10:00:00+00:00"}}) {
        SCOPED_TRACE(c.stored_start);
        // Leaving out `end_time` makes the row a running entry. Each pass has to stop its own
        // entry before the next one inserts another.
        exec("INSERT INTO time_entries (id, start_time, created_at) VALUES ('" + new_uuid_v4_text() + "', '" +
             c.stored_start + "', 'x')");
        exec("UPDATE time_entries SET synced = 1 WHERE end_time IS NULL");  // the stop writes 0 again
        auto stopped = stop_timer_in_store(conn_, now);
        ASSERT_TRUE(stopped.has_value()) << stopped.error();
        EXPECT_EQ(stopped->end_time, c.expected_end);
        EXPECT_FALSE(stopped->synced);
        // What the stop answers is what a list reads for that id.
        auto listed = list_time_entries_in_store(conn_, -1);
        // Entries from earlier passes are still in the table, so the row is looked up by id and
        // not by position.
        auto it = std::find_if(listed->begin(), listed->end(), [&](const TimeEntry& e) { return e.id == stopped->id; });
        ASSERT_NE(it, listed->end());
        EXPECT_EQ(*it, *stopped);
    }
}

TEST_F(TimeEntries, AStartFollowedByAStopEndsNoEarlierThanItStarted) {
    const Instant t = now_utc();
    auto started = start_timer_in_store(conn_, kId, std::nullopt, std::nullopt, t, t);
    ASSERT_TRUE(started.has_value());
    auto stopped = stop_timer_in_store(conn_, now_utc());
    ASSERT_TRUE(stopped.has_value());
    // Both texts are parsed first, so the comparison is between instants and doesn't depend on how
    // they are written.
    EXPECT_GE(*parse_time(*stopped->end_time), *parse_time(stopped->start_time));
}

TEST_F(TimeEntries, AFailedStopChangesNothing) {
    ASSERT_TRUE(start(kId).has_value());
    // ABORT undoes the failing statement but leaves an open transaction open, so the rollback has
    // to be done by the stop itself.
    exec("CREATE TEMP TRIGGER refuse_stop BEFORE UPDATE ON time_entries BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
    auto stopped = stop_timer_in_store(conn_, at("2025-03-04T10:00:00Z"));
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error(), "disk says no");
    EXPECT_TRUE(running_timer(conn_)->has_value());
    // The transaction was rolled back: the connection takes a new one.
    exec("DROP TRIGGER refuse_stop");
    // Succeeds only if the entry is still running and no transaction was left open by the failed
    // stop.
    EXPECT_TRUE(stop_timer_in_store(conn_, at("2025-03-04T10:00:00Z")).has_value());
}

// Column indexes in the error texts count from zero: `source` is the sixth value of a `TimeEntry`,
// hence index 5.
TEST_F(TimeEntries, ReadBackFailuresOfAStart) {
    // Something ends the entry as soon as it is written: the insert worked, the read-back finds nothing.
    expect_start_read_back_fails("time_entries", "end_time = NEW.start_time", [&] { return start(kId); },
                                 "the timer vanished after starting");
    // The running row cannot be read: its error text passes up.
    expect_start_read_back_fails("time_entries", "source = X'00'", [&] { return start(kOtherId); },
                                 "Invalid column type Blob at index: 5, name: source");
}

TEST_F(TimeEntries, ListsOrderLimitAndFilter) {
    for (int i = 0; i < 25; ++i) insert_stopped(format_time(at("2025-01-01T00:00:00Z") + i * 24h));
    // Steps of 1.5 seconds alternate between whole and half seconds, so texts with and without a
    // fraction are mixed. All 180 span under five minutes and stay on 2024-06-01.
    for (int i = 0; i < 180; ++i) insert_stopped(format_time(at("2024-06-01T00:00:00Z") + i * 1500ms));
    insert_stopped("2020-01-01T00:00:00+00:00", 1);  // uploaded
    ASSERT_TRUE(start(kId, std::nullopt, std::nullopt, at("2026-01-01T00:00:00Z")).has_value());

    std::vector<TimeEntry> recent, unsynced;
    // The totals add up as 25 + 180 + 1 uploaded + 1 running = 207, and 206 without the uploaded
    // one. The wrapper ends the test if a fatal check fails inside the helper; otherwise the code
    // below could call `front()` on an empty list.
    ASSERT_NO_FATAL_FAILURE(testing::expect_list_limits(
        [&](std::optional<std::int64_t> limit) { return list_time_entries_in_store(conn_, limit); },
        [&](std::optional<std::int64_t> limit) { return list_unsynced_time_entries_in_store(conn_, limit); }, kId,
        {.page = 20, .all = 207, .upload = 200, .unsynced = 206}, recent, unsynced));
    // Sorted when read from back to front means newest first.
    EXPECT_TRUE(std::is_sorted(recent.rbegin(), recent.rend(),
                               [](const TimeEntry& a, const TimeEntry& b) { return a.start_time < b.start_time; }));
    EXPECT_EQ(unsynced.front().start_time.substr(0, 10), "2024-06-01") << "oldest first, the uploaded one left out";
}

TEST_F(TimeEntries, TheNewestListReadsTheStartIndexBackwards) {
    // The assertion returns from the lambda only, which is allowed because the lambda returns
    // nothing.
    expect_newest_rows_from_index("time_entries", "idx_time_entries_start",
                                  [&] { ASSERT_TRUE(list_time_entries_in_store(conn_, 20)); });
}

TEST_F(TimeEntries, AnUnreadableRowFailsTheWholeList) {
    insert_stopped("2025-01-01T00:00:00+00:00");
    // SQLite keeps 'yes' as text even in an integer column, since it can't be converted to a
    // number. The readable row beside it must not be returned as a partial list.
    exec("INSERT INTO time_entries (id, start_time, created_at, end_time, synced) VALUES ('bad', '2025-01-02', 'x', 'y', 'yes')");
    auto listed = list_time_entries_in_store(conn_, std::nullopt);
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error(), "Invalid column type Text at index: 7, name: synced");
}

TEST_F(TimeEntries, MarkSyncedTouchesOnlyStoppedEntriesAllOrNothing) {
    ASSERT_TRUE(start(kId).has_value());
    ASSERT_TRUE(stop_timer_in_store(conn_, at("2025-03-04T10:00:00Z")).has_value());
    ASSERT_TRUE(start(kOtherId, std::nullopt, std::nullopt, at("2025-03-04T11:00:00Z")).has_value());

    ASSERT_TRUE(mark_time_entries_synced_in_store(conn_, {}).has_value());
    // Running and unknown ids are passed over without an error, so success doesn't mean that every
    // id was marked.
    ASSERT_TRUE(mark_time_entries_synced_in_store(conn_, {kOtherId, "no-such-id"}).has_value());
    EXPECT_EQ(count("SELECT COUNT(*) FROM time_entries WHERE synced = 1"), 0) << "the running entry stays unsynced";

    // The trigger refuses one id only, so `kId` on its own could be marked and its staying
    // unsynced shows that the call is undone as a whole.
    exec("CREATE TEMP TRIGGER refuse_mark BEFORE UPDATE ON time_entries WHEN NEW.id = 'refused'"
         " BEGIN SELECT RAISE(ABORT, 'mark refused'); END");
    exec("INSERT INTO time_entries (id, start_time, end_time, created_at) VALUES ('refused', 'a', 'b', 'c')");
    auto failed = mark_time_entries_synced_in_store(conn_, {kId, "refused"});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "mark refused");
    EXPECT_EQ(count("SELECT COUNT(*) FROM time_entries WHERE synced = 1"), 0) << "the first id was rolled back";

    // A repeated id is harmless. The query below reads the flag itself, so the 1 is its value and
    // not a number of rows.
    ASSERT_TRUE(mark_time_entries_synced_in_store(conn_, {kId, kId}).has_value());
    EXPECT_EQ(count("SELECT synced FROM time_entries WHERE id = '" + std::string(kId) + "'"), 1);
}

// ---- projects ----

class Projects : public testing::StoreTest {
protected:
    // Keeps the order the store returns, so comparing the result checks sorting as well as
    // content.
    std::vector<std::string> names() {
        std::vector<std::string> out;
        auto projects = get_projects_in_store(conn_);
        EXPECT_TRUE(projects.has_value()) << projects.error();
        for (const auto& p : *projects) out.push_back(p.name);
        return out;
    }
};

TEST_F(Projects, ReplaceAndReadBackByNameWithoutArchived) {
    const std::vector<Project> given = {
        {"1", "Zeta", "#ff0000", false, "2024-01-01T00:00:00Z"},
        {"2", "alpha", std::nullopt, false, std::nullopt},
        {"3", "Alpha", "blue", false, "whatever the server said"},
        {"4", "Archived", std::nullopt, true, std::nullopt},
    };
    auto replaced = replace_projects_cache_in_store(conn_, given);
    ASSERT_TRUE(replaced.has_value()) << replaced.error();
    EXPECT_EQ(*replaced, 4);
    // Names sort by character code, capitals before small letters: "Alpha", "Zeta", "alpha". An
    // order that ignores case would put "Zeta" last.
    EXPECT_EQ(names(), (std::vector<std::string>{"Alpha", "Zeta", "alpha"}));
    EXPECT_EQ(get_projects_in_store(conn_)->back(), given[1]) << "absent values come back absent";
    EXPECT_EQ(count("SELECT COUNT(*) FROM projects WHERE archived = 1"), 1) << "archived projects are stored";

    // Un-archived on the server: shown again after the next replacement.
    ASSERT_TRUE(replace_projects_cache_in_store(conn_, {{"4", "Archived", std::nullopt, false, std::nullopt}}).has_value());
    // The other three projects are gone, because a replacement drops whatever the new list doesn't
    // contain.
    EXPECT_EQ(names(), (std::vector<std::string>{"Archived"}));
}

TEST_F(Projects, DuplicatesKeepTheLaterAndCountEveryOne) {
    auto replaced = replace_projects_cache_in_store(conn_, {{"1", "First", std::nullopt, false, std::nullopt},
                                                            {"1", "Second", std::nullopt, false, std::nullopt}});
    // The result counts the projects given, not the rows kept: two go in under id "1" and one row
    // remains.
    EXPECT_EQ(*replaced, 2);
    EXPECT_EQ(names(), (std::vector<std::string>{"Second"}));

    // An empty list is a valid replacement and clears the cache.
    EXPECT_EQ(*replace_projects_cache_in_store(conn_, {}), 0);
    EXPECT_TRUE(get_projects_in_store(conn_)->empty());
}

TEST_F(Projects, AFailedReplacementKeepsTheOldList) {
    ASSERT_TRUE(replace_projects_cache_in_store(conn_, {{"1", "Kept", std::nullopt, false, std::nullopt}}).has_value());
    exec("CREATE TEMP TRIGGER refuse_bad BEFORE INSERT ON projects WHEN NEW.id = 'bad'"
         " BEGIN SELECT RAISE(ABORT, 'injected failure'); END");
    // The good project comes ahead of the refused one, so the check below covers both halves of
    // the undo: "New" must not appear and "Kept" must still be there.
    auto failed = replace_projects_cache_in_store(conn_, {{"2", "New", std::nullopt, false, std::nullopt},
                                                          {"bad", "Bad", std::nullopt, false, std::nullopt}});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "injected failure");
    EXPECT_EQ(names(), (std::vector<std::string>{"Kept"}));
}

}  // namespace
}  // namespace kelvara
