#include <gtest/gtest.h>

#include "db/activity_blocks.h"
#include "db/store.h"
#include "lib/today_summary.h"
#include "support/uuid.h"
#include "testing/temp_dir.h"
#include "testing/test_title_cipher.h"

namespace kelvara {
namespace {

Instant at(const char* text) { return *parse_time(text); }

class TodaySummaryStore : public ::testing::Test {
protected:
    void SetUp() override { db_ = Db(testing::open_test_store(dir_)); }

    std::string insert(const std::string& app, const char* start, const char* end) {
        const std::string id = new_uuid_v4_text();
        auto lock = db_.lock();
        auto r = insert_activity_block(lock.conn(), id, app, "a private title", std::nullopt, at(start), at(end));
        EXPECT_TRUE(r.has_value()) << r.error();
        return id;
    }

    testing::TempDir dir_;
    Db db_;
    // 2026-06-15 at Berlin's summer offset (+02:00) runs from 22:00Z the day
    // before; now is 14:00.
    const LocalZone berlin_ = LocalZone::from_posix_tz("<+02>-2").value();
    Instant now_ = at("2026-06-15T12:00:00Z");
};

TEST_F(TodaySummaryStore, CountsEveryBlockOfTheDayButQueuesOnlyTheUnsyncedOnes) {
    const std::string synced = insert("Editor", "2026-06-15T06:00:00Z", "2026-06-15T06:10:00Z");
    const std::string excluded = insert("Mail", "2026-06-15T07:00:00Z", "2026-06-15T07:05:00Z");
    insert("Editor", "2026-06-14T21:50:00Z", "2026-06-14T22:10:00Z");  // across local midnight
    insert("Shell", "2026-06-15T08:00:00Z", "2026-06-15T08:01:00Z");
    insert("Yesterday", "2026-06-14T20:00:00Z", "2026-06-14T21:00:00Z");  // ends before the day
    insert("Tomorrow", "2026-06-15T22:00:00Z", "2026-06-15T22:30:00Z");   // starts at the next day
    {
        auto lock = db_.lock();
        ASSERT_TRUE(mark_activity_synced(lock.conn(), {synced}).has_value());
        ASSERT_TRUE(mark_activity_excluded(lock.conn(), {excluded}, now_).has_value());
    }

    auto summary = get_today_summary(db_, std::nullopt, now_, berlin_);
    ASSERT_TRUE(summary.has_value()) << summary.error();
    EXPECT_EQ(summary->date, "2026-06-15");
    EXPECT_EQ(summary->active_seconds, 600 + 300 + 600 + 60);
    EXPECT_EQ(summary->top_apps, (std::vector<TopApp>{{"Editor", 1200}, {"Mail", 300}, {"Shell", 60}}));
    EXPECT_EQ(summary->app_count, 3u);
    EXPECT_EQ(summary->hours[0], 600);
    EXPECT_EQ(summary->hours[8], 600);
    EXPECT_EQ(summary->hours[9], 300);
    EXPECT_EQ(summary->hours[10], 60);
    EXPECT_EQ(summary->hours[23], 0);
    EXPECT_EQ(summary->current_slot, 14u);
    // Four unsynced blocks remain, whatever their day.
    EXPECT_EQ(summary->queued, 4);
}

TEST_F(TodaySummaryStore, WithoutALimitListsFiveApplications) {
    const char* apps[] = {"A", "B", "C", "D", "E", "F", "G"};
    int minute = 0;
    for (const char* app : apps) {
        const std::string start = "2026-06-15T06:" + std::string(minute < 10 ? "0" : "") + std::to_string(minute) + ":00Z";
        const std::string end = "2026-06-15T06:" + std::string(minute + 1 < 10 ? "0" : "") + std::to_string(minute + 1) + ":00Z";
        insert(app, start.c_str(), end.c_str());
        ++minute;
    }
    auto summary = get_today_summary(db_, std::nullopt, now_, berlin_);
    ASSERT_TRUE(summary.has_value()) << summary.error();
    EXPECT_EQ(summary->top_apps.size(), 5u);
    EXPECT_EQ(summary->top_apps.front().app_name, "A");
    EXPECT_EQ(summary->app_count, 7u);

    auto all = get_today_summary(db_, 100, now_, berlin_);
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(all->top_apps.size(), 7u);
}

// The summary reads only applications and times: it must come to what the
// fold of the whole blocks comes to, on the edges of the day and of the rows.
TEST_F(TodaySummaryStore, ReadingOnlyApplicationsAndTimesGivesTheSummaryOfTheWholeBlocks) {
    const DaySlots day = local_day_slots(now_, berlin_);
    const Instant midnight = day.bounds.front();  // 2026-06-14T22:00:00Z
    using namespace std::chrono_literals;
    const auto add = [&](const std::string& app, Instant start, Instant end) {
        auto lock = db_.lock();
        auto r = insert_activity_block(lock.conn(), new_uuid_v4_text(), app, "t", std::nullopt, start, end);
        ASSERT_TRUE(r.has_value()) << r.error();
    };
    add("Editor", midnight - 10min, midnight + 10min);            // across midnight
    add("Editor", midnight - 25h, midnight + 30min);              // begun within the look-back
    add("Old", midnight - 27h, midnight + 2h);                    // begun before it: not counted
    add("Mail", midnight - 1h, midnight);                          // over as the day begins
    add("Mail", midnight + 7h + 30min + 250ms, midnight + 9h + 30min + 750ms);  // hours 7 to 9, fractions
    add("Shell", now_ - 5min, now_ + 2h);                          // past now: active stops, hours go on
    add("Late", day.bounds.back() - 30min, day.bounds.back() + 1h);  // across the next midnight
    add("Tomorrow", day.bounds.back(), day.bounds.back() + 1h);
    for (int i = 0; i < 40; ++i) add(i % 3 ? "Chat" : "Code", midnight + 12h + i * 1min, midnight + 12h + i * 1min + 50s);
    {
        // Rows written around our code: other spellings of a time, an unreadable one, a Latin-1 name.
        auto lock = db_.lock();
        ASSERT_TRUE(lock.conn().exec(
            "INSERT INTO activity_blocks (id, app_name, window_title, start_time, end_time, duration_seconds) VALUES"
            " ('z', 'Zulu', 't', '2026-06-15T01:00:00+00:00', '2026-06-15T01:20:00.5Z', 1),"
            " ('x', 'Broken', 't', '2026-06-15T02:00:00+00:00', 'later', 1),"
            " ('l', 'caf' || x'e9', 't', '2026-06-15T03:00:00+00:00', '2026-06-15T03:00:42+00:00', 42)"));
    }

    std::vector<ActivityBlock> whole;
    std::int64_t queued = 0;
    {
        auto lock = db_.lock();
        auto read = blocks_between(lock.conn(), day.bounds.front(), day.bounds.back());
        ASSERT_TRUE(read.has_value()) << read.error();
        whole = *read;
        queued = *count_unsynced_blocks(lock.conn());
    }
    for (const std::uint64_t limit : {0u, 3u, 100u}) {
        SCOPED_TRACE(limit);
        auto summary = get_today_summary(db_, limit, now_, berlin_);
        ASSERT_TRUE(summary.has_value()) << summary.error();
        EXPECT_EQ(*summary, fold_today_summary(day, now_, whole, queued, limit));
    }
    auto all = get_today_summary(db_, 100, now_, berlin_);
    // Editor, Mail, Shell, Chat, Code, Zulu and the Latin-1 name; Late begins after now.
    EXPECT_EQ(all->app_count, 7u);
    EXPECT_EQ(all->active_seconds, 600 + 1800 + 7200 + 300 + 40 * 50 + 1200 + 42);
}

TEST_F(TodaySummaryStore, AStoreErrorIsTheResultAndNoPartialSummary) {
    {
        auto lock = db_.lock();
        ASSERT_TRUE(lock.conn().execute("DROP TABLE activity_blocks").has_value());
    }
    auto summary = get_today_summary(db_, std::nullopt, now_, berlin_);
    ASSERT_FALSE(summary.has_value());
    EXPECT_EQ(summary.error(), "no such table: activity_blocks");
}

TEST_F(TodaySummaryStore, ReadsTheCurrentDayInTheLocalZone) {
    // The live overload: whatever zone this machine is in, the summary is for a
    // day that contains now and the lock is free afterwards.
    auto summary = get_today_summary(db_, 0);
    ASSERT_TRUE(summary.has_value()) << summary.error();
    EXPECT_EQ(summary->date.size(), 10u);
    EXPECT_EQ(summary->hours.size(), 24u);
    EXPECT_TRUE(summary->top_apps.empty());
    auto lock = db_.lock();  // would deadlock if the summary kept it
    EXPECT_TRUE(count_unsynced_blocks(lock.conn()).has_value());
}

}  // namespace
}  // namespace kelvara
