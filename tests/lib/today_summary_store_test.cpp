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
