#include "lib/today_summary.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>

namespace kelvara {

void PrintTo(const TodaySummary& s, std::ostream* os) {
    *os << "{date " << s.date << ", active " << s.active_seconds << ", top [";
    for (const auto& a : s.top_apps) *os << a.app_name << ":" << a.seconds << " ";
    *os << "], apps " << s.app_count << ", hours {";
    for (std::size_t k = 0; k < s.hours.size(); ++k) {
        if (s.hours[k] != 0) *os << k << ":" << s.hours[k] << " ";
    }
    *os << "}, slot " << s.current_slot << ", queued " << s.queued << "}";
}

namespace {

using namespace std::chrono_literals;

Instant at(const char* utc) {
    auto t = parse_time(utc);
    EXPECT_TRUE(t.has_value()) << utc;
    return t.value_or(Instant{});
}

// The zones' rules are written here, as POSIX TZ values, so that no edition of
// the system's zone database changes what these tests expect.
constexpr const char* kNewYork = "EST5EDT,M3.2.0,M11.1.0";
constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";
constexpr const char* kLordHowe = "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0";
// Cuba leaves summer time at 01:00 and enters it at midnight, standard time.
constexpr const char* kHavana = "CST5CDT,M3.2.0/0,M11.1.0/1";
constexpr const char* kKolkata = "IST-5:30";

LocalZone zone(const char* rules) {
    if (rules == nullptr) return {};
    auto z = LocalZone::from_posix_tz(rules);
    EXPECT_TRUE(z.has_value()) << rules;
    return z.value_or(LocalZone{});
}

// ---- the day's 25 bounds ----

struct SlotsCase {
    const char* zone;  // nullptr: UTC
    const char* now;
    const char* date;
    const char* bound0;
    std::map<std::size_t, int> odd_slot_minutes;  // every other slot is 60 minutes
    std::size_t current_slot;
};

TEST(LocalDaySlots, CutsTheLocalDayIntoTwentyFiveBoundsAcrossClockChanges) {
    const SlotsCase cases[] = {
        // 02:00 EST jumps to 03:00 EDT: bound 2 equals bound 3, 23 hours.
        {kNewYork, "2026-03-08T15:30:00Z", "2026-03-08", "2026-03-08T05:00:00Z", {{2, 0}}, 11},
        // 01:00 to 02:00 happens twice: bound 1 is the first 01:00, slot 1 has two
        // real hours; now lies in the first pass.
        {kNewYork, "2026-11-01T05:30:00Z", "2026-11-01", "2026-11-01T04:00:00Z", {{1, 120}}, 1},
        // ... and in the second pass.
        {kNewYork, "2026-11-01T06:30:00Z", "2026-11-01", "2026-11-01T04:00:00Z", {{1, 120}}, 1},
        // Now at 03:00 CEST, the instant of the jump: the empty slot 2 never holds it.
        {kBerlin, "2026-03-29T01:00:00Z", "2026-03-29", "2026-03-28T23:00:00Z", {{2, 0}}, 3},
        {kBerlin, "2026-10-25T20:00:00Z", "2026-10-25", "2026-10-24T22:00:00Z", {{2, 120}}, 21},
        // Half-hour changes: 02:00 LHDT goes back to 01:30 (24.5 hours) ...
        {kLordHowe, "2026-04-05T00:00:00Z", "2026-04-05", "2026-04-04T13:00:00Z", {{1, 90}}, 10},
        // ... and 02:00 LHST jumps to 02:30 (23.5 hours).
        {kLordHowe, "2026-10-03T15:45:00Z", "2026-10-04", "2026-10-03T13:30:00Z", {{2, 30}}, 2},
        // Midnight itself is skipped: the day begins at the clock change (01:00
        // CDT), not at now, and slot 0 is empty.
        {kHavana, "2026-03-08T12:00:00Z", "2026-03-08", "2026-03-08T05:00:00Z", {{0, 0}}, 8},
        // Midnight happens twice: bound 0 is the first midnight.
        {kHavana, "2026-11-01T12:00:00Z", "2026-11-01", "2026-11-01T04:00:00Z", {{0, 120}}, 7},
        {kHavana, "2027-11-07T12:00:00Z", "2027-11-07", "2027-11-07T04:00:00Z", {{0, 120}}, 7},
        // +05:30; the last second of the local day.
        {kKolkata, "2026-03-08T18:29:59Z", "2026-03-08", "2026-03-07T18:30:00Z", {}, 23},
        {kKolkata, "2026-03-07T18:30:00Z", "2026-03-08", "2026-03-07T18:30:00Z", {}, 0},
        {nullptr, "2026-03-08T23:59:59.999Z", "2026-03-08", "2026-03-08T00:00:00Z", {}, 23},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.zone ? c.zone : "UTC") + " at " + c.now);
        const DaySlots day = local_day_slots(at(c.now), zone(c.zone));
        EXPECT_EQ(day.date, c.date);

        Instant expected = at(c.bound0);
        for (std::size_t h = 0; h <= 24; ++h) {
            EXPECT_EQ(format_time(day.bounds[h]), format_time(expected)) << "bound " << h;
            if (h < 24) {
                const auto odd = c.odd_slot_minutes.find(h);
                expected += std::chrono::minutes(odd == c.odd_slot_minutes.end() ? 60 : odd->second);
            }
        }
        const TodaySummary empty = fold_today_summary(day, at(c.now), {}, 0, 5);
        EXPECT_EQ(empty.current_slot, c.current_slot);
    }
}

// ---- the fold ----

ActivityBlock block(std::string app, std::string start, std::string end) {
    ActivityBlock b;
    b.id.push_back('b');  // assigning a literal here trips g++ 12's -Wrestrict at -O3
    b.app_name = std::move(app);
    b.start_time = std::move(start);
    b.end_time = std::move(end);
    return b;
}

struct FoldCase {
    const char* label;
    std::vector<ActivityBlock> blocks;
    std::uint64_t limit;
    // expected
    std::int64_t active;
    std::vector<TopApp> top;
    std::uint64_t app_count;
    std::map<std::size_t, std::int64_t> hours;  // slots not listed are 0
};

// The fold of `c.blocks` on the local day of `now_text` in `zone_rules`, with
// seven blocks queued.
void expect_fold(const FoldCase& c, const char* zone_rules, const char* now_text) {
    SCOPED_TRACE(c.label);
    const Instant now = at(now_text);
    const DaySlots day = local_day_slots(now, zone(zone_rules));

    TodaySummary expected;
    expected.date = day.date;
    expected.active_seconds = c.active;
    expected.top_apps = c.top;
    expected.app_count = c.app_count;
    expected.hours.assign(24, 0);
    for (const auto& [k, s] : c.hours) expected.hours[k] = s;
    expected.current_slot = fold_today_summary(day, now, {}, 0, 5).current_slot;
    expected.queued = 7;

    EXPECT_EQ(fold_today_summary(day, now, c.blocks, 7, c.limit), expected);
}

TEST(TodaySummaryFold, FoldsTheDaysBlocksIntoTotalsTopAppsAndHours) {
    // Berlin in summer is +02:00, so local midnight of 2026-06-15 is 22:00Z the
    // evening before; now is 14:00 local.
    const FoldCase cases[] = {
        {"no blocks", {}, 5, 0, {}, 0, {}},
        {"a block from 23:50 yesterday to 00:10 counts its 10 minutes today",
         {block("Editor", "2026-06-14T21:50:00+00:00", "2026-06-14T22:10:00+00:00")},
         5, 600, {{"Editor", 600}}, 1, {{0, 600}}},
        {"two hours from 09:30 spread over three hour slots",
         {block("Editor", "2026-06-15T07:30:00+00:00", "2026-06-15T09:30:00+00:00")},
         5, 7200, {{"Editor", 7200}}, 1, {{9, 1800}, {10, 3600}, {11, 1800}}},
        {"blocks of one application add up in one entry; other offsets are read",
         {block("Editor", "2026-06-15T08:00:00+00:00", "2026-06-15T08:10:00+00:00"),
          block("Mail", "2026-06-15T10:00:00+02:00", "2026-06-15T10:05:00+02:00"),
          block("Editor", "2026-06-15T10:20:00+02:00", "2026-06-15T10:25:00+02:00")},
         5, 1200, {{"Editor", 900}, {"Mail", 300}}, 2, {{10, 1200}}},
        {"limit 0 lists no application but still counts them",
         {block("Editor", "2026-06-15T08:00:00+00:00", "2026-06-15T08:10:00+00:00"),
          block("Mail", "2026-06-15T08:10:00+00:00", "2026-06-15T08:15:00+00:00")},
         0, 900, {}, 2, {{10, 900}}},
        {"equal seconds are ordered by the bytes of the names; the limit cuts after sorting",
         {block("code", "2026-06-15T06:00:00+00:00", "2026-06-15T06:01:00+00:00"),
          block("Mail 2", "2026-06-15T06:01:00+00:00", "2026-06-15T06:02:00+00:00"),
          block("Mail", "2026-06-15T06:02:00+00:00", "2026-06-15T06:03:00+00:00"),
          block("Code", "2026-06-15T06:03:00+00:00", "2026-06-15T06:04:00+00:00"),
          block("Terminal", "2026-06-15T06:04:00+00:00", "2026-06-15T06:05:00+00:00"),
          block("Browser", "2026-06-15T06:05:00+00:00", "2026-06-15T06:15:00+00:00")},
         5, 900, {{"Browser", 600}, {"Code", 60}, {"Mail", 60}, {"Mail 2", 60}, {"Terminal", 60}}, 6,
         {{8, 900}}},
        {"a block ending after now counts to now in the totals and to its end in the hours",
         {block("Editor", "2026-06-15T11:30:00+00:00", "2026-06-15T13:15:00+00:00")},
         5, 1800, {{"Editor", 1800}}, 1, {{13, 1800}, {14, 3600}, {15, 900}}},
        {"a block wholly after now shows only in the hours",
         {block("Editor", "2026-06-15T13:00:00+00:00", "2026-06-15T13:10:00+00:00")},
         5, 0, {}, 0, {{15, 600}}},
        {"an unreadable start or end leaves the block out of every number",
         {block("Broken", "yesterday", "2026-06-15T08:00:00+00:00"),
          block("Broken too", "2026-06-15T08:00:00+00:00", "2026-06-15T08:10:00"),
          block("Editor", "2026-06-15T08:00:00+00:00", "2026-06-15T08:01:00+00:00")},
         5, 60, {{"Editor", 60}}, 1, {{10, 60}}},
        {"parts of a second are dropped per total and per slot",
         {block("Editor", "2026-06-15T07:59:59.5+00:00", "2026-06-15T08:00:00.7+00:00"),
          block("Mail", "2026-06-15T08:00:01+00:00", "2026-06-15T08:00:01.9+00:00")},
         5, 1, {{"Editor", 1}}, 1, {}},
    };
    for (const auto& c : cases) expect_fold(c, kBerlin, "2026-06-15T12:00:00Z");
}

// A fold in a zone and at a time of its own.
struct ZonedFoldCase {
    const char* zone;
    const char* now;
    FoldCase fold;
};

// Clock changes: the hours follow the local slots.
TEST(TodaySummaryFold, TheHoursFollowTheLocalSlotsAcrossClockChanges) {
    const ZonedFoldCase cases[] = {
        {kNewYork, "2026-03-08T15:30:00Z",
         {"New York spring: 01:30 EST to 03:30 EDT is one real hour around the empty slot",
          {block("Editor", "2026-03-08T06:30:00+00:00", "2026-03-08T07:30:00+00:00")},
          5, 3600, {{"Editor", 3600}}, 1, {{1, 1800}, {3, 1800}}}},
        {kBerlin, "2026-10-25T20:00:00Z",
         {"Berlin autumn: 02:15 CEST to 02:15 CET stays in the long slot 2",
          {block("Editor", "2026-10-25T00:15:00+00:00", "2026-10-25T01:15:00+00:00")},
          5, 3600, {{"Editor", 3600}}, 1, {{2, 3600}}}},
        {kHavana, "2026-03-08T12:00:00Z",
         {"Havana spring: a block across the skipped midnight counts from the clock change",
          {block("Editor", "2026-03-08T04:50:00+00:00", "2026-03-08T05:10:00+00:00"),
           block("Mail", "2026-03-08T06:00:00+00:00", "2026-03-08T06:30:00+00:00")},
          5, 2400, {{"Mail", 1800}, {"Editor", 600}}, 2, {{1, 600}, {2, 1800}}}},
        {kLordHowe, "2026-10-03T23:00:00Z",
         {"Lord Howe spring: the half-hour slot 2 holds at most 30 minutes",
          {block("Editor", "2026-10-03T15:00:00+00:00", "2026-10-03T16:30:00+00:00")},
          5, 5400, {{"Editor", 5400}}, 1, {{1, 1800}, {2, 1800}, {3, 1800}}}},
        {kKolkata, "2026-03-08T06:00:00Z",
         {"Kolkata: a block across midnight at +05:30",
          {block("Editor", "2026-03-07T18:20:00+00:00", "2026-03-07T18:40:00+00:00")},
          5, 600, {{"Editor", 600}}, 1, {{0, 600}}}},
    };
    for (const auto& c : cases) expect_fold(c.fold, c.zone, c.now);
}

}  // namespace
}  // namespace kelvara
