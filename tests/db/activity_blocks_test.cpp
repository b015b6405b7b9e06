/*
 * Exercises the store of activity blocks: inserting them with encrypted titles, reading them by
 * time range or as recent and unsynced lists, and marking them synced, excluded or refused. Some
 * answers are kept between calls: what runs at a range's start, the day's spans, titles already
 * read and the length of the queue. So the tests change rows through the store's functions, by
 * plain SQL, through triggers and from a second connection, then compare the next answer with what
 * the rows hold. testing::statements_run_by lists the statements a call ran, which tells a kept
 * answer from a fresh read.
 */
#include "db/activity_blocks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <tuple>
#include <string>
#include <utility>
#include <vector>

#include "db/privacy_rules.h"
#include "db/projects.h"
#include "db/store.h"
#include "db/title_cipher.h"
#include "support/log.h"
#include "support/uuid.h"
#include "testing/temp_dir.h"
#include "testing/test_title_cipher.h"
#include "store_fixture.h"

namespace kelvara {
namespace {

using namespace std::chrono_literals;

using testing::at;

// Gives each test a store of its own in a temporary directory, with helpers that write and read
// rows both through the store's functions and around them.
class ActivityBlocks : public ::testing::Test {
protected:
    void SetUp() override {
        // The cipher comes before the store, because a store keeps the cipher it was opened with.
        cipher_ = &testing::use_test_title_cipher();
        conn_ = testing::open_test_store(dir_);
    }

    // Inserts through insert_activity_block, so the title is stored encrypted. The id comes back
    // even when the block is under a second long and was therefore not written; callers that look
    // for the row must span at least a second.
    std::string insert(const std::string& title, Instant start, Instant end, const std::string& app = "Editor") {
        const std::string id = new_uuid_v4_text();
        auto r = insert_activity_block(conn_, id, app, title, std::optional<std::string>("editor"), start, end);
        EXPECT_TRUE(r.has_value()) << r.error();
        return id;
    }

    // A row written around our code, as an older build or a disabled cipher left it.
    void insert_raw(const std::string& id, const std::string& title, const std::string& start,
                    const std::string& end) {
        // Title and times go in as the texts they are, unencrypted and unchecked, and the duration
        // is 1 whatever the times say. Tests can so store rows that insert_activity_block would
        // never write.
        auto stmt = conn_.prepare(
            "INSERT INTO activity_blocks (id, app_name, window_title, start_time, end_time, duration_seconds)"
            " VALUES (?1, 'App', ?2, ?3, ?4, 1)");
        ASSERT_TRUE(stmt->bind(1, std::string_view(id)) && stmt->bind(2, std::string_view(title)) &&
                    stmt->bind(3, std::string_view(start)) && stmt->bind(4, std::string_view(end)) && stmt->run());
    }

    // Returns the column as stored, without decrypting it. The row must exist.
    std::string stored_title(const std::string& id) {
        auto stmt = conn_.prepare("SELECT window_title FROM activity_blocks WHERE id = ?1");
        EXPECT_TRUE(stmt->bind(1, std::string_view(id)).has_value());
        EXPECT_TRUE(*stmt->step());
        return *stmt->text(0);
    }

    // Counts the rows in SQL, past everything the store keeps, so it serves as the reference for
    // count_unsynced_blocks. The condition is pasted into the statement as it stands.
    std::int64_t count(const std::string& where) {
        auto stmt = conn_.prepare("SELECT COUNT(*) FROM activity_blocks WHERE " + where);
        EXPECT_TRUE(*stmt->step());
        return *stmt->int64(0);
    }

    // Keeps the order of the blocks, so comparing the result checks the sorting as well.
    static std::vector<std::string> ids_of(const std::vector<ActivityBlock>& blocks) {
        std::vector<std::string> out;
        for (const auto& b : blocks) out.push_back(b.id);
        return out;
    }

    // Declared before conn_ and so destroyed after it: the store closes its file before the
    // directory goes.
    testing::TempDir dir_;
    Store conn_;
    // Refers to the cipher that use_test_title_cipher returns; the fixture does not own it.
    const TitleCipher* cipher_ = nullptr;
};

TEST_F(ActivityBlocks, InsertStoresTheTitleEncryptedAndReadsItBackPlain) {
    const Instant start = at("2025-03-04T09:15:02.1234567+00:00");
    // The id is given in upper case and looked up below in lower case, the spelling in which it is
    // stored.
    const std::string upper_id = "6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B";
    ASSERT_TRUE(insert_activity_block(conn_, upper_id, "Firefox", "Inbox — Mail", std::nullopt, start, start + 90s));

    const std::string stored = stored_title("6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b");
    // The prefix marks an encrypted title; a title without it is read as plain text.
    EXPECT_EQ(stored.rfind("enc1:", 0), 0u);

    auto blocks = blocks_between(conn_, start, start + 1h);
    ASSERT_TRUE(blocks.has_value()) << blocks.error();
    ASSERT_EQ(blocks->size(), 1u);
    // Times come back in one fixed form: the seven digits .1234567 are written as .123456700. The
    // end is 90 seconds on, 09:16:32 with the same fraction, and the duration is 90.
    const ActivityBlock expected{"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b",
                                 "Firefox",
                                 "Inbox — Mail",
                                 std::nullopt,
                                 "2025-03-04T09:15:02.123456700+00:00",
                                 "2025-03-04T09:16:32.123456700+00:00",
                                 90,
                                 false,
                                 std::nullopt};
    EXPECT_EQ(blocks->front(), expected);

    // A malformed id is an error, unlike a block that is too short, which is skipped with success.
    auto bad = insert_activity_block(conn_, "not-a-uuid", "App", "t", std::nullopt, start, start + 5s);
    EXPECT_FALSE(bad.has_value());
}

TEST_F(ActivityBlocks, DurationIsWholeSecondsAndShortBlocksAreSkipped) {
    const Instant start = at("2025-03-04T10:00:00+00:00");
    struct Case {
        std::chrono::nanoseconds span;
        std::optional<std::int64_t> written;
    };
    // Seconds are cut off, not rounded: 1999 ms is stored as 1, while 999 ms comes to 0 and writes
    // no row. An end before the start is skipped in the same way, so clock changes need no check
    // by the caller.
    for (const Case& c : {Case{1999ms, 1}, Case{1s, 1}, Case{999ms, std::nullopt}, Case{0s, std::nullopt},
                          Case{-500ms, std::nullopt}, Case{-5s, std::nullopt}, Case{3600s, 3600}}) {
        const std::string id = new_uuid_v4_text();
        auto r = insert_activity_block(conn_, id, "App", "t", std::nullopt, start, start + c.span);
        // Skipping counts as success; only the missing row tells that nothing was written.
        ASSERT_TRUE(r.has_value()) << r.error();
        auto stmt = conn_.prepare("SELECT duration_seconds FROM activity_blocks WHERE id = ?1");
        ASSERT_TRUE(stmt->bind(1, std::string_view(id)));
        const bool found = *stmt->step();
        EXPECT_EQ(found, c.written.has_value()) << c.span.count();
        if (found && c.written) {
            EXPECT_EQ(*stmt->int64(0), *c.written);
        }
    }
}

TEST_F(ActivityBlocks, BlocksBetweenReturnsOverlappingBlocksWithinTheLookBack) {
    const Instant day = at("2025-03-04T00:00:00+00:00");
    const Instant next = day + 24h;
    // The range takes in its start but not its end, and the look-back reaches 26 hours before the
    // start. "old" began 27 hours before and is left out although it overlaps, while "long" began
    // 25 hours before and is found. "ended" stops exactly at the start and "at end" begins exactly
    // at the end, so neither belongs.
    const std::string across_midnight = insert("across", day - 10min, day + 10min);
    const std::string long_old = insert("old", day - 27h, day + 1h);  // overlaps, but began too early
    const std::string ended_at_start = insert("ended", day - 1h, day);
    const std::string inside_late = insert("late", day + 20h, day + 21h);
    const std::string inside_early = insert("early", day + 1h, day + 2h);
    const std::string at_end = insert("at end", next, next + 1h);
    const std::string within_look_back = insert("long", day - 25h, day + 5min);

    auto blocks = blocks_between(conn_, day, next);
    ASSERT_TRUE(blocks.has_value()) << blocks.error();
    // In order of start time, not of insertion: "late" was inserted before "early", and "long"
    // last of all.
    EXPECT_EQ(ids_of(*blocks), (std::vector<std::string>{within_look_back, across_midnight, inside_early, inside_late}));
    EXPECT_EQ((*blocks)[1].window_title, "across");
    EXPECT_EQ((*blocks)[1].start_time, format_time(day - 10min));  // whole, not clipped

    // With false as the last argument the titles stay empty, while the rows, their order and the
    // other columns are the same.
    auto untitled = blocks_between(conn_, day, next, false);
    ASSERT_TRUE(untitled.has_value());
    EXPECT_EQ(ids_of(*untitled), ids_of(*blocks));
    for (const auto& b : *untitled) EXPECT_EQ(b.window_title, "");
    EXPECT_EQ((*untitled)[1].app_name, "Editor");
}

// The blocks running at a range's start are found from two indexes; together
// they must be exactly the rows the range's conditions pick as texts, whatever
// the texts are: long and short blocks, other spellings and offsets, texts cut
// short, and range starts on and off the hour.
TEST_F(ActivityBlocks, BlocksRunningAtTheStartAreTheRowsTheConditionsPick) {
    // The conditions compare texts, not times. "2025-03-04T18:3" is a prefix of
    // "2025-03-04T18:30:00+00:00" and so sorts before it, while its end "2025-03-04T18:31" sorts
    // after it: at 18:30 this row counts as running. A lower-case "t" sorts after every "T" of the
    // same date. The row with the empty start lies before every look-back and is not picked.
    const std::vector<std::pair<const char*, const char*>> rows = {
        {"2025-03-03T23:59:00+00:00", "2025-03-04T00:01:00+00:00"},          // across an hour and a day
        {"2025-03-03T20:00:00+00:00", "2025-03-05T01:00:00+00:00"},          // across several days
        {"2025-03-02T10:00:00+00:00", "2025-03-05T00:00:00+00:00"},          // begun before the look-back
        {"2025-03-04T17:00:00+00:00", "2025-03-04T19:00:00+00:00"},          // the hour before and after
        {"2025-03-04T18:00:00+00:00", "2025-03-04T18:59:59+00:00"},          // the whole hour
        {"2025-03-04T18:10:00+00:00", "2025-03-04T18:40:00+00:00"},          // within one hour
        {"2025-03-04T18:15:00+00:00", "2025-03-04T18:16:00+00:00"},          // over before 18:30
        {"2025-03-04T18:29:59.999+00:00", "2025-03-04T18:30:00.001+00:00"},  // a moment across 18:30
        {"2025-03-04T18:20:00-05:00", "2025-03-04T18:50:00Z"},               // other offsets, as texts
        {"2025-03-04t18:05:00+00:00", "2025-03-04t18:55:00+00:00"},          // lower-case t
        {"2025-03-04T18", "2025-03-04T18:45"},                               // cut short
        {"2025-03-04T18:3", "2025-03-04T18:31"},
        {"2025-03-04T1", "2025-03-04T1Z"},
        {"", "9999"},
        {"2025-03-04T18:00:00+00:00", "2025-03-04T18:30:00+00:00"},  // ends as 18:30 begins
        {"2025-03-04T18:45:00+00:00", "2025-03-04T18:50:00+00:00"},  // begins after 18:30
    };
    // Written raw, because the store's own insert would not leave such texts.
    for (std::size_t i = 0; i < rows.size(); ++i) insert_raw("row " + std::to_string(i), "t", rows[i].first, rows[i].second);

    for (const char* start_text : {"2025-03-04T00:00:00Z", "2025-03-04T18:30:00Z", "2025-03-04T18:30:00.25Z",
                                   "2025-03-04T19:00:00Z", "2025-03-05T00:30:00Z"}) {
        SCOPED_TRACE(start_text);
        const Instant start = at(start_text);
        const Instant end = start + 24h;
        // The reference answer, straight from the table: ?1 is the range's end, ?2 its start and
        // ?3 the start less the 26 hours of look-back. The first pair of bounds takes blocks begun
        // before the range, the second those begun within it, and both must end after the start.
        auto picked = conn_.prepare(
            "SELECT id FROM activity_blocks WHERE end_time > ?2 AND"
            " ((start_time >= ?3 AND start_time < ?2) OR (start_time >= ?2 AND start_time < ?1)) ORDER BY id");
        ASSERT_TRUE(picked && picked->bind_all(format_time(end), format_time(start), format_time(start - 26h)));
        std::vector<std::string> expected;
        while (*picked->step()) expected.push_back(*picked->text(0));
        for (int round = 0; round < 2; ++round) {  // the second with what runs at the start kept
            auto blocks = blocks_between(conn_, start, end, false);
            ASSERT_TRUE(blocks.has_value()) << blocks.error();
            std::vector<std::string> got = ids_of(*blocks);
            // The reference is ordered by id, blocks_between by start time, so the ids are sorted
            // before the comparison.
            std::sort(got.begin(), got.end());
            EXPECT_EQ(got, expected);
        }
    }
}

TEST_F(ActivityBlocks, BlocksBetweenWalksTheStartTimeIndex) {
    // Take the statements blocks_between really runs, then ask SQLite for their plans.
    const Instant day = at("2025-03-04T00:00:00+00:00");
    // A block running at the day's start gives the look-back something to find, so the statement
    // that fetches rows by rowid runs as well.
    insert("across", day - 10min, day + 10min);
    const auto read = [&] { ASSERT_TRUE(blocks_between(conn_, day, day + 24h)); };
    // The statements of both calls go into one list; first_call marks where the second call's
    // begin.
    std::vector<std::string> seen = testing::statements_run_by(conn_, read);
    const std::size_t first_call = seen.size();
    for (std::string& sql : testing::statements_run_by(conn_, read)) seen.push_back(std::move(sql));
    // An ASSERT inside the lambda leaves only the lambda, so its failure has to be picked up here.
    ASSERT_FALSE(HasFatalFailure());

    int range_reads = 0;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        const std::string& sql = seen[i];
        if (sql.rfind("SELECT", 0) != 0) continue;
        const std::string details = testing::query_plan(conn_, sql);
        // The line end after the table's name limits this to a plain scan; a scan by way of an
        // index has more text on the line.
        EXPECT_EQ(details.find("SCAN activity_blocks\n"), std::string::npos) << sql << "\n" << details;  // no full scan
        // Fetches the rows that the look-back has found, by rowid. It is not a range read, so it
        // stays out of the count.
        if (sql.find("rowid IN") != std::string::npos) {
            EXPECT_NE(details.find("USING INTEGER PRIMARY KEY"), std::string::npos) << details;
            continue;
        }
        ++range_reads;
        // The look-back reads only end times, from the day's index (the start's
        // hour) and from the index of blocks across an hour.
        const char* walk = sql.find("SELECT rowid") == 0
                               ? "USING COVERING INDEX idx_activity_blocks_day (start_time>? AND start_time<?)"
                               : "USING INDEX idx_activity_blocks_start (start_time>? AND start_time<?)";
        EXPECT_NE(details.find(walk), std::string::npos) << details;
        if (sql.find("SELECT rowid") == 0) {
            EXPECT_NE(details.find("USING COVERING INDEX idx_activity_blocks_across_hours (start_time>? AND "
                                   "start_time<?)"),
                      std::string::npos)
                << details;
        }
        // A temporary B-tree in the plan would mean that SQLite sorts the rows after reading them.
        EXPECT_EQ(details.find("TEMP B-TREE"), std::string::npos) << details;  // ordered by the index
        // The day before is read once; the second call keeps what it found.
        if (sql.find("SELECT rowid") == 0) {
            EXPECT_LT(i, first_call) << sql;
        }
    }
    EXPECT_EQ(range_reads, 3);  // the day before once, the range itself twice
}

// The parts the today summary reads, as spans: the same blocks as the whole
// read, every time parsed as parse_time parses it, read from the day's index.
TEST_F(ActivityBlocks, DaySpansAreTheBlocksBetweenReadFromTheDaysIndex) {
    const Instant day = at("2025-03-04T00:00:00+00:00");
    const Instant next = day + 24h;
    // Two of these blocks, "across" and "late", share the name Editor, so the list of applications
    // must come out shorter than the list of spans.
    insert("across", day - 10min, day + 10min, "Editor");
    insert("old", day - 27h, day + 1h, "Old");            // overlaps, but began too early
    insert("ended", day - 1h, day, "Ended");               // ends as the day begins
    insert("at end", next, next + 1h, "Tomorrow");         // begins as the day ends
    insert("long", day - 25h, day + 5min, "Long");         // begun within the look-back
    insert("early", day + 1h, day + 2h, "Mail");
    insert("late", day + 20h + 500ms, next + 30min, "Editor");
    // Rows written around our code: times in other RFC 3339 spellings and
    // forms the store never writes, and names that are not UTF-8.
    insert_raw("zulu", "t", "2025-03-04T03:00:00Z", "2025-03-04T03:00:07.25Z");
    insert_raw("lower", "t", "2025-03-04t04:00:00+00:00", "2025-03-04T04:00:01.1+00:00");
    insert_raw("leap", "t", "2025-03-04T05:59:60+00:00", "2025-03-04T06:00:30.000000001+00:00");
    // Neither of these two rows yields a span, for different reasons. The end "2025-02-30" sorts
    // before the day, so the text conditions already drop the row. "soon" sorts after any digit
    // and passes them, so that row has to be left out when its time cannot be parsed.
    insert_raw("bad date", "t", "2025-03-04T06:00:00+00:00", "2025-02-30T06:00:09+00:00");
    insert_raw("not a time", "t", "2025-03-04T07:00:00+00:00", "soon");
    // Neither byte is valid UTF-8 where it stands. Both are read as the replacement character, so
    // two different stored names become the same name.
    ASSERT_TRUE(conn_.exec("UPDATE activity_blocks SET app_name = 'caf' || x'e9' WHERE id = 'zulu';"
                           "UPDATE activity_blocks SET app_name = 'caf' || x'ff' WHERE id = 'lower';"));

    // What the summary made of whole blocks: (application, start, end), unreadable times left out.
    using Span = std::tuple<std::string, Instant, Instant>;
    // A multiset, because the order of the spans is not part of the promise and equal spans must
    // still be counted one by one.
    std::multiset<Span> expected;
    auto blocks = blocks_between(conn_, day, next, false);
    ASSERT_TRUE(blocks.has_value()) << blocks.error();
    for (const auto& b : *blocks) {
        auto start = parse_time(b.start_time);
        auto end = parse_time(b.end_time);
        if (start && end) expected.emplace(b.app_name, *start, *end);
    }
    ASSERT_EQ(expected.size(), 7u);  // across, long, early, late, zulu, lower, leap

    for (int round = 0; round < 2; ++round) {  // the second with what was found before start kept
        std::vector<std::string> seen;
        Result<DaySpans> spans;
        seen = testing::statements_run_by(conn_, [&] { spans = day_spans_between(conn_, day, next); });
        ASSERT_TRUE(spans.has_value()) << spans.error();
        std::multiset<Span> got;
        // A span holds the index of its application's name in apps, so each name is stored once.
        for (const DaySpan& s : spans->spans) got.emplace(spans->apps.at(s.app), s.start, s.end);
        EXPECT_EQ(got, expected);
        // One application per name as read: Editor, Long, Mail, App, and one
        // for the two Latin-1 names, which read alike.
        EXPECT_EQ(spans->apps.size(), 5u);

        for (const std::string& sql : seen) {
            if (sql.rfind("SELECT", 0) != 0) continue;
            const std::string details = testing::query_plan(conn_, sql);
            // Stricter than the check in the test before: without the line end, a scan by way of
            // an index is refused too.
            EXPECT_EQ(details.find("SCAN activity_blocks"), std::string::npos) << sql << "\n" << details;
            if (sql.find("rowid IN") == std::string::npos) {
                EXPECT_NE(details.find("USING COVERING INDEX idx_activity_blocks_day"), std::string::npos) << details;
                EXPECT_EQ(details.find("TEMP B-TREE"), std::string::npos) << details;  // ordered by the index
            }
        }
    }
}

TEST_F(ActivityBlocks, DaySpansFailOnAnUnreadableRowInBlocksBetweensWords) {
    const Instant day = at("2025-03-04T00:00:00+00:00");
    insert("good", day + 1h, day + 2h);
    // A sound row to begin with; the loop below spoils one of its columns at a time.
    insert_raw("bad", "t", "2025-03-04T02:00:00+00:00", "2025-03-04T02:00:05+00:00");
    for (const char* change : {"app_name = x'00'", "end_time = x'00'"}) {
        SCOPED_TRACE(change);
        // Restores both columns before spoiling one, so that each round has a single cause. A blob
        // stands where a text is expected, which fails the read, unlike a text that is no time,
        // which only drops its span.
        ASSERT_TRUE(conn_.exec("UPDATE activity_blocks SET app_name = 'App', start_time = '2025-03-04T02:00:00+00:00',"
                               " end_time = '2025-03-04T02:00:05+00:00' WHERE id = 'bad';"
                               "UPDATE activity_blocks SET " + std::string(change) + " WHERE id = 'bad'"));
        auto whole = blocks_between(conn_, day - 1h, day + 24h);
        auto spans = day_spans_between(conn_, day - 1h, day + 24h);
        ASSERT_FALSE(whole.has_value());
        ASSERT_FALSE(spans.has_value());
        // Both functions must give the same message, so a caller can use either without telling
        // them apart.
        EXPECT_EQ(spans.error(), whole.error());
    }
}

// The tracker writes a block every few seconds while the page polls the
// summary: what runs at the day's start is not looked for again after such a
// write, nor after a marking, but is after a write that changes it.
TEST_F(ActivityBlocks, WhatRunsAtTheStartIsLookedForAgainOnlyWhenAWriteCouldChangeIt) {
    const Instant day = at("2025-03-04T00:00:00+00:00");
    const std::string across = insert("across", day - 10min, day + 10min);
    // Tells whether reading the day's spans looked for blocks begun before the day, known by a
    // statement that opens with "SELECT rowid".
    const auto looks_back = [&] {
        bool found = false;
        for (const std::string& sql : testing::statements_run_by(conn_, [&] {
                 auto spans = day_spans_between(conn_, day, day + 24h);
                 EXPECT_TRUE(spans.has_value()) << spans.error();
             }))
            found = found || sql.rfind("SELECT rowid", 0) == 0;
        return found;
    };
    EXPECT_TRUE(looks_back());
    EXPECT_FALSE(looks_back());
    // Begins within the day, so it cannot be running at the day's start.
    const std::string later = insert("later", day + 5h, day + 5h + 10s);
    EXPECT_FALSE(looks_back());
    ASSERT_TRUE(mark_activity_synced(conn_, {later}));
    // The marked block does run at the start, but marking changes neither of its times.
    ASSERT_TRUE(mark_activity_excluded(conn_, {across}, day));
    EXPECT_FALSE(looks_back());
    insert("before", day - 3h, day - 2h);  // begun before, but over before the day
    EXPECT_FALSE(looks_back());
    // Ends one second into the day and so belongs to what runs at its start. What was kept no
    // longer holds.
    insert("running", day - 2h, day + 1s);
    EXPECT_TRUE(looks_back());
    // Moves the end of "across" to a minute before midnight by plain SQL, so it must drop out of
    // the answer.
    ASSERT_TRUE(conn_.exec("UPDATE activity_blocks SET end_time = '2025-03-03T23:59:00+00:00' WHERE id = '" +
                           across + "'"));
    EXPECT_TRUE(looks_back());
    auto spans = day_spans_between(conn_, day, day + 24h);
    ASSERT_TRUE(spans.has_value());
    // "across" and "before" are both over before the day begins.
    EXPECT_EQ(spans->spans.size(), 2u);  // running and later
}

// What was found running at the range's start is kept between calls: every
// kind of change must still show in the next answer.
TEST_F(ActivityBlocks, ABlockBegunBeforeTheRangeShowsAfterEveryChange) {
    const Instant day = at("2025-03-04T00:00:00+00:00");
    const std::string inside = insert("inside", day + 1h, day + 2h);
    const auto read = [&] {
        auto blocks = blocks_between(conn_, day, day + 24h);
        EXPECT_TRUE(blocks.has_value()) << blocks.error();
        // A failed read gives an empty list, so the comparisons that follow fail without touching
        // a missing value.
        return blocks ? *blocks : std::vector<ActivityBlock>{};
    };
    EXPECT_EQ(ids_of(read()), std::vector<std::string>{inside});

    // The read above found nothing running at the start, and that finding must not outlive this
    // insert.
    const std::string ours = insert("ours", day - 10min, day + 10min);
    EXPECT_EQ(ids_of(read()), (std::vector<std::string>{ours, inside}));

    {  // another connection's commit
        // Opens the same file a second time, so the commit is not made through conn_ and has to be
        // noticed by other means. Its block began 20 minutes before the day, ahead of "ours", and
        // comes first in the list.
        auto other = open_store(dir_.file("activity.db"));
        ASSERT_TRUE(other.has_value()) << other.error();
        ASSERT_TRUE(insert_activity_block(*other, "0f8fad5b-d9cb-469f-a165-70867728950e", "Other", "theirs",
                                          std::nullopt, day - 20min, day + 20min));
    }
    auto blocks = read();
    EXPECT_EQ(ids_of(blocks), (std::vector<std::string>{"0f8fad5b-d9cb-469f-a165-70867728950e", ours, inside}));

    ASSERT_TRUE(mark_activity_synced(conn_, {ours}));
    blocks = read();
    ASSERT_EQ(blocks.size(), 3u);
    // Which blocks run at the start may be kept, but their columns must be read anew: the mark
    // made just now has to show.
    EXPECT_TRUE(blocks[1].synced);
    EXPECT_EQ(blocks[1].window_title, "ours");

    // A range moved by a day finds what runs at its own start.
    const std::string late = insert("late", day + 23h + 50min, day + 24h + 10min);
    auto next_day = blocks_between(conn_, day + 24h, day + 48h);
    ASSERT_TRUE(next_day.has_value());
    EXPECT_EQ(ids_of(*next_day), std::vector<std::string>{late});
}

// The day's spans are kept between calls and our own inserts add to them: after
// every kind of write the next answer must be what the rows hold, and the
// writes the tracker makes between two polls must not make it read the day again.
TEST_F(ActivityBlocks, KeptDaySpansFollowEveryWrite) {
    const Instant day = at("2025-03-04T00:00:00+00:00");
    const Instant next = day + 24h;
    using Span = std::tuple<std::string, Instant, Instant>;
    // Reads the spans of a range and sets read_rows if any SELECT ran for it. Spans are returned
    // with their application's name in place of its index, so that two answers can be compared
    // whatever the order of apps.
    const auto spans_of = [&](Instant start, Instant end, bool& read_rows) {
        Result<DaySpans> spans;
        read_rows = false;
        for (const std::string& sql :
             testing::statements_run_by(conn_, [&] { spans = day_spans_between(conn_, start, end); }))
            read_rows = read_rows || sql.rfind("SELECT", 0) == 0;
        std::multiset<Span> got;
        EXPECT_TRUE(spans.has_value()) << spans.error();
        if (spans) {
            for (const DaySpan& s : spans->spans) got.emplace(spans->apps.at(s.app), s.start, s.end);
        }
        return got;
    };
    // What the rows hold, read whole.
    const auto rows_of = [&](Instant start, Instant end) {
        std::multiset<Span> expected;
        auto blocks = blocks_between(conn_, start, end, false);
        EXPECT_TRUE(blocks.has_value()) << blocks.error();
        if (blocks) {
            for (const auto& b : *blocks)
                expected.emplace(b.app_name, *parse_time(b.start_time), *parse_time(b.end_time));
        }
        return expected;
    };
    const std::string first = insert("first", day + 1h, day + 2h, "Editor");
    const std::string across = insert("across", day - 10min, day + 10min, "Mail");
    // Runs the writes between BEGIN and the given end, "COMMIT" or "ROLLBACK".
    const auto in_transaction = [&](const std::function<void()>& inside, const char* end) {
        ASSERT_TRUE(conn_.exec("BEGIN"));
        inside();
        ASSERT_TRUE(conn_.exec(end));
    };

    // One kind of write, with whether the next read of the day has to query the rows again. A
    // false entry checks the saving as strictly as a true one checks the freshness.
    struct Write {
        const char* what;
        std::function<void()> write;
        bool reads_rows;
    };
    // The writes run in this order on one store and build on each other: "first" is marked and
    // shortened before it is deleted, and the refused insert needs the id that the other
    // connection has stored. An entry moved or removed can change what a later one tests.
    const std::vector<Write> writes = {
        {"nothing", [] {}, false},
        {"a block of the day", [&] { insert("new", day + 3h, day + 3h + 500ms + 2s, "Chat"); }, false},
        {"a block at the day's first instant", [&] { insert("at start", day, day + 2s, "Shell"); }, false},
        {"a block of the next day", [&] { insert("next", next, next + 5s, "Editor"); }, false},
        {"a block over before the day", [&] { insert("before", day - 2h, day, "Editor"); }, false},
        {"markings",
         [&] { ASSERT_TRUE(mark_activity_synced(conn_, {first}) && mark_activity_excluded(conn_, {first}, day)); },
         false},
        {"a block begun before the day, running into it", [&] { insert("running", day - 1h, day + 1s, "Old"); }, true},
        {"a block of the day, rolled back",
         [&] { in_transaction([&] { insert("undone", day + 4h, day + 5h, "Undone"); }, "ROLLBACK"); }, true},
        {"a day read inside a transaction, rolled back",
         [&] {
             in_transaction(
                 [&] {
                     // The read inside the transaction sees the undone block. If that answer were
                     // kept past the ROLLBACK, the next poll would show a block that no row holds.
                     insert("undone", day + 4h, day + 5h, "Undone");
                     bool ignored = false;
                     spans_of(day, next, ignored);
                 },
                 "ROLLBACK");
         },
         true},
        {"a block of the day, committed",
         [&] { in_transaction([&] { insert("kept", day + 6h, day + 7h, "Kept"); }, "COMMIT"); }, true},
        {"an end moved by a write not ours",
         [&] {
             ASSERT_TRUE(conn_.exec("UPDATE activity_blocks SET end_time = '2025-03-04T01:30:00+00:00' WHERE id = '" +
                                    first + "'"));
         },
         true},
        {"a row deleted", [&] { ASSERT_TRUE(conn_.exec("DELETE FROM activity_blocks WHERE id = '" + first + "'")); },
         true},
        // A pause, a timer, a distraction or the privacy rules between two polls.
        {"another table written",
         [&] {
             // Tables other than activity_blocks have no part in the spans, so these writes must
             // not cost a new read of the day.
             ASSERT_TRUE(conn_.exec(
                 "INSERT INTO projects (id, name, created_at) VALUES ('p', 'P', '2025-03-04T00:00:00+00:00')"));
             ASSERT_TRUE(conn_.exec("INSERT OR REPLACE INTO app_meta (key, value) VALUES ('k', 'v')"));
         },
         false},
        {"the privacy rules and the projects replaced",
         [&] {
             const PrivacyRule rule{"r", std::nullopt, "app", "Mail", "never_sync", std::nullopt};
             ASSERT_TRUE(replace_privacy_rules(conn_, {rule, rule}, day));
             ASSERT_TRUE(replace_privacy_rules(conn_, {rule}, day));
             ASSERT_TRUE(replace_projects_cache_in_store(conn_, {}));
         },
         false},
        {"another table written in a transaction, rolled back",
         [&] {
             // Unlike the rolled-back blocks above, this undoes nothing that the spans are made
             // of.
             in_transaction([&] { ASSERT_TRUE(conn_.exec("INSERT OR REPLACE INTO app_meta VALUES ('r', 'v')")); },
                            "ROLLBACK");
         },
         false},
        // SQLite empties a whole table without reporting its rows.
        {"another table emptied by a write not ours", [&] { ASSERT_TRUE(conn_.exec("DELETE FROM app_meta")); },
         true},
        {"an end moved by a trigger on another table",
         [&] {
             // The insert names app_meta, but the trigger changes a block. The statement's own
             // table is therefore not enough to judge by. The trigger is dropped again so that
             // later entries run without it.
             ASSERT_TRUE(conn_.exec("CREATE TEMP TRIGGER moves AFTER INSERT ON app_meta BEGIN"
                                    " UPDATE activity_blocks SET end_time = '2025-03-04T01:10:00+00:00'"
                                    " WHERE id = '" + across + "'; END;"));
             ASSERT_TRUE(conn_.exec("INSERT OR REPLACE INTO app_meta (key, value) VALUES ('t', 'v')"));
             ASSERT_TRUE(conn_.exec("DROP TRIGGER moves"));
         },
         true},
        {"a block replaced whole",
         [&] {
             // REPLACE removes the old row and writes a new one under the same id. Both must show:
             // the span under Mail goes and one under Replaced comes.
             ASSERT_TRUE(conn_.exec(
                 "INSERT OR REPLACE INTO activity_blocks (id, app_name, window_title, start_time, end_time,"
                 " duration_seconds) SELECT id, 'Replaced', window_title, start_time, end_time, duration_seconds"
                 " FROM activity_blocks WHERE id = '" + across + "'"));
         },
         true},
        {"another connection's commit",
         [&] {
             auto other = open_store(dir_.file("activity.db"));
             ASSERT_TRUE(other.has_value()) << other.error();
             ASSERT_TRUE(
                 insert_activity_block(*other, testing::kId, "Other", "theirs", std::nullopt, day + 8h, day + 9h));
         },
         true},
        {"a refused insert",
         [&] {
             // The entry before has stored a row with this id, so the insert fails. Nothing was
             // written, so the kept spans still hold.
             EXPECT_FALSE(insert_activity_block(conn_, testing::kId, "Again", "t", std::nullopt, day + 10h, day + 11h));
         },
         false},
        {"every block deleted", [&] { ASSERT_TRUE(conn_.exec("DELETE FROM activity_blocks")); }, true},
    };
    for (const Write& w : writes) {
        SCOPED_TRACE(w.what);
        bool read_rows = false;
        // Makes sure that spans are kept before the write; otherwise the read after it would query
        // the rows in any case.
        spans_of(day, next, read_rows);  // the page's last poll
        w.write();
        const auto got = spans_of(day, next, read_rows);
        EXPECT_EQ(got, rows_of(day, next));
        // rows_of runs its own SELECTs, but read_rows was set before that call and speaks for
        // spans_of alone.
        EXPECT_EQ(read_rows, w.reads_rows);
    }

    // Another day, or the same day in another zone, is read for itself.
    for (const auto& [start, end] :
         {std::pair{next, next + 24h}, std::pair{day - 1h, next - 1h}, std::pair{day, next}}) {
        // Each range differs from the one read just before it. Coming back to the first day reads
        // the rows again too, because two other ranges were asked for in between.
        bool read_rows = false;
        const auto got = spans_of(start, end, read_rows);
        EXPECT_EQ(got, rows_of(start, end));
        EXPECT_TRUE(read_rows);
    }
}
TEST_F(ActivityBlocks, RecentAndUnsyncedListsHonourTheirLimitsAndOrder) {
    const Instant base = at("2025-03-01T00:00:00+00:00");
    std::vector<std::string> ids;
    // More than either default limit, 50 for recent blocks and 200 for unsynced ones. The blocks
    // start a minute apart, so the order by time is the order of the ids.
    for (int i = 0; i < 210; ++i) {
        std::string title = "t";  // (g++ 12 at -O3 warns falsely on "t" + std::to_string(i))
        title += std::to_string(i);
        ids.push_back(insert(title, base + i * 1min, base + i * 1min + 30s));
    }

    auto recent = select_recent_activity(conn_, std::nullopt);
    ASSERT_TRUE(recent.has_value()) << recent.error();
    // Newest first: from ids[209] down to ids[160] makes 50.
    ASSERT_EQ(recent->size(), 50u);
    EXPECT_EQ(recent->front().id, ids.back());
    EXPECT_EQ(recent->front().window_title, "t209");  // decrypted; blanking is the command's business
    EXPECT_EQ(recent->back().id, ids[160]);
    EXPECT_TRUE(select_recent_activity(conn_, 0)->empty());
    // A limit of 0 gives nothing, and -1 gives every row.
    EXPECT_EQ(select_recent_activity(conn_, -1)->size(), 210u);
    EXPECT_EQ(select_recent_activity(conn_, 3)->size(), 3u);

    ASSERT_TRUE(mark_activity_synced(conn_, {ids[0], ids[2]}));
    ASSERT_TRUE(mark_activity_excluded(conn_, {ids[1]}, base));
    auto unsynced = select_unsynced_activity(conn_, std::nullopt);
    ASSERT_TRUE(unsynced.has_value()) << unsynced.error();
    // Oldest first: the first three blocks are marked, so the 200 run from ids[3] to ids[202]. All
    // that wait are 210 - 3 = 207.
    ASSERT_EQ(unsynced->size(), 200u);
    EXPECT_EQ(unsynced->front().id, ids[3]);
    EXPECT_EQ(unsynced->front().window_title, "t3");
    EXPECT_EQ(unsynced->back().id, ids[202]);
    EXPECT_EQ(select_unsynced_activity(conn_, -1)->size(), 207u);
    EXPECT_EQ(*count_unsynced_blocks(conn_), 207);
    // The queue's other end: newest first, past marked blocks, with the same default limit.
    ASSERT_TRUE(mark_activity_synced(conn_, {ids[209]}));
    ASSERT_TRUE(mark_activity_refused(conn_, {ids[208]}));
    auto newest = select_newest_unsynced_activity(conn_, std::nullopt);
    ASSERT_TRUE(newest.has_value()) << newest.error();
    // With 209 synced and 208 refused the list starts at ids[207], and its 200 blocks reach down
    // to ids[8].
    ASSERT_EQ(newest->size(), 200u);
    EXPECT_EQ(newest->front().id, ids[207]);
    EXPECT_EQ(newest->front().window_title, "t207");
    EXPECT_EQ(newest->back().id, ids[8]);
    EXPECT_EQ(ids_of(*select_newest_unsynced_activity(conn_, 2)), (std::vector<std::string>{ids[207], ids[206]}));
    EXPECT_EQ(select_newest_unsynced_activity(conn_, -1)->back().id, ids[3]);
    // Synced and excluded blocks stay in the recent list.
    EXPECT_EQ(select_recent_activity(conn_, -1)->size(), 210u);
}

TEST_F(ActivityBlocks, MarkingTouchesOnlyUnsyncedUnexcludedRows) {
    const Instant base = at("2025-03-01T00:00:00+00:00");
    const std::string a = insert("a", base, base + 10s);
    const std::string b = insert("b", base + 1min, base + 2min);
    const std::string c = insert("c", base + 3min, base + 4min);

    // An id without a row is passed over; the call succeeds and marks the others.
    ASSERT_TRUE(mark_activity_excluded(conn_, {a, c, "missing-id"}, at("2025-03-02T08:00:00.5+00:00")));
    ASSERT_TRUE(mark_activity_synced(conn_, {a, b}));                    // a stays excluded, unsynced
    ASSERT_TRUE(mark_activity_excluded(conn_, {b}, base));               // b stays synced
    // An empty list is a success that changes nothing.
    ASSERT_TRUE(mark_activity_synced(conn_, {}));
    ASSERT_TRUE(mark_activity_excluded(conn_, {}, base));

    auto all = select_recent_activity(conn_, -1);
    ASSERT_TRUE(all.has_value());
    std::map<std::string, ActivityBlock> by_id;
    for (const auto& blk : *all) by_id[blk.id] = blk;
    EXPECT_FALSE(by_id[a].synced);
    // The half second given as .5 is written with three digits, .500.
    EXPECT_EQ(by_id[a].excluded_at, "2025-03-02T08:00:00.500+00:00");
    EXPECT_EQ(by_id[c].excluded_at, by_id[a].excluded_at);
    EXPECT_TRUE(by_id[b].synced);
    EXPECT_EQ(by_id[b].excluded_at, std::nullopt);
    // None is left waiting: a and c are excluded and b is synced.
    EXPECT_EQ(*count_unsynced_blocks(conn_), 0);
}

TEST_F(ActivityBlocks, ARefusedBlockLeavesTheQueueForGoodWithoutBeingUploadedOrPrivate) {
    const Instant base = at("2025-03-01T00:00:00+00:00");
    const std::string refused = insert("refused", base, base + 10s);
    const std::string uploaded = insert("uploaded", base + 1min, base + 2min);
    const std::string held = insert("held", base + 3min, base + 4min);
    const std::string queued = insert("queued", base + 5min, base + 6min);
    ASSERT_TRUE(mark_activity_synced(conn_, {uploaded}));
    ASSERT_TRUE(mark_activity_excluded(conn_, {held}, base));
    // "refused" and "queued" still wait; the other two were marked just before.
    ASSERT_EQ(*count_unsynced_blocks(conn_), 2);

    // Only "refused" is in the queue, so the mark falls on it alone. The blocks already uploaded
    // or private keep their state, and the unknown id does no harm.
    ASSERT_TRUE(mark_activity_refused(conn_, {refused, uploaded, held, "missing-id"}));
    // Later marks pass over it, as they pass over uploaded and private blocks.
    ASSERT_TRUE(mark_activity_synced(conn_, {refused}));
    ASSERT_TRUE(mark_activity_excluded(conn_, {refused}, base));

    EXPECT_EQ(ids_of(*select_unsynced_activity(conn_, -1)), std::vector<std::string>{queued});
    EXPECT_EQ(*count_unsynced_blocks(conn_), 1);
    EXPECT_EQ(count("synced = 0 AND excluded_at IS NULL"), 1);
    // The file itself keeps the queue's length in this table, and it must agree with the count of
    // the rows.
    auto kept = conn_.prepare("SELECT queued FROM activity_blocks_queue");
    ASSERT_TRUE(*kept->step());
    EXPECT_EQ(*kept->int64(0), 1);

    auto all = select_recent_activity(conn_, -1);
    ASSERT_TRUE(all.has_value());
    std::map<std::string, ActivityBlock> by_id;
    for (const auto& blk : *all) by_id[blk.id] = blk;
    // The column holds 2 for a refused block, 1 for an uploaded one and 0 for the rest. The field
    // is true for 1 alone, so a refused block does not pass for an uploaded one.
    EXPECT_FALSE(by_id[refused].synced);
    EXPECT_EQ(by_id[refused].excluded_at, std::nullopt);
    EXPECT_TRUE(by_id[uploaded].synced);
    EXPECT_EQ(by_id[held].excluded_at, format_time(base));
    EXPECT_EQ(count("synced = 2"), 1);
}

TEST_F(ActivityBlocks, AFailingIdLeavesTheWholeCallUnmarked) {
    const Instant base = at("2025-03-01T00:00:00+00:00");
    std::vector<std::string> ids;
    for (int i = 0; i < 5; ++i) ids.push_back(insert("t", base + i * 1min, base + i * 1min + 10s));
    // Makes the third of five updates fail. The two before it have succeeded by then and must be
    // undone, or a caller told of a failure would find part of its blocks marked.
    ASSERT_TRUE(conn_.exec("CREATE TRIGGER refuse BEFORE UPDATE ON activity_blocks WHEN OLD.id = '" + ids[2] +
                           "' BEGIN SELECT RAISE(ABORT, 'refused'); END;"));

    // Both markings must be all or nothing.
    for (bool exclude : {false, true}) {
        auto r = exclude ? mark_activity_excluded(conn_, ids, base) : mark_activity_synced(conn_, ids);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), "refused");
        EXPECT_EQ(count("synced = 0 AND excluded_at IS NULL"), 5);
    }
    // The connection is usable afterwards: no transaction was left open.
    ASSERT_TRUE(mark_activity_synced(conn_, {ids[0]}));
    EXPECT_EQ(count("synced = 1"), 1);
}

TEST_F(ActivityBlocks, StoredTextsThatDoNotDecryptOrAreNotUtf8AreReadSafely) {
    // Three titles that cannot be decrypted: one without the prefix, one with the prefix but
    // nothing usable behind it, and one with a byte that is not UTF-8. The first two come back as
    // stored, and in the third the byte becomes U+FFFD, written EF BF BD.
    insert_raw("plain", "written while the cipher was off", "2025-03-04T01:00:00+00:00", "2025-03-04T01:00:05+00:00");
    insert_raw("foreign", "enc1:AAAA", "2025-03-04T02:00:00+00:00", "2025-03-04T02:00:05+00:00");
    insert_raw("latin1", "caf\xe9", "2025-03-04T03:00:00+00:00", "2025-03-04T03:00:05+00:00");

    const Instant day = at("2025-03-04T00:00:00+00:00");
    // The range, recent and unsynced reads must treat such titles alike.
    for (const auto& list : {blocks_between(conn_, day, day + 24h), select_recent_activity(conn_, -1),
                             select_unsynced_activity(conn_, -1)}) {
        ASSERT_TRUE(list.has_value()) << list.error();
        std::map<std::string, std::string> titles;
        for (const auto& b : *list) titles[b.id] = b.window_title;
        EXPECT_EQ(titles["plain"], "written while the cipher was off");
        EXPECT_EQ(titles["foreign"], "enc1:AAAA");
        EXPECT_EQ(titles["latin1"], "caf\xEF\xBF\xBD");
    }
}

// A day read again takes the titles it met last time from memory: what it
// answers must still be exactly what the rows hold now.
TEST_F(ActivityBlocks, ADayReadAgainAnswersWhatTheRowsHoldNow) {
    const Instant day = at("2025-03-04T00:00:00+00:00");
    const std::string a = insert("first title", day + 1h, day + 2h);
    const std::string b = insert("second title", day + 3h, day + 4h);
    insert_raw("foreign", "enc1:AAAA", "2025-03-04T05:00:00+00:00", "2025-03-04T05:00:05+00:00");
    const auto titles = [&] {
        std::map<std::string, std::string> out;
        auto list = blocks_between(conn_, day, day + 24h);
        EXPECT_TRUE(list.has_value()) << list.error();
        if (list) {
            for (const auto& block : *list) out[block.id] = block.window_title;
        }
        return out;
    };
    using Titles = std::map<std::string, std::string>;
    EXPECT_EQ(titles(), (Titles{{a, "first title"}, {b, "second title"}, {"foreign", "enc1:AAAA"}}));
    // The same answer again, now with the titles met in the first read.
    EXPECT_EQ(titles(), (Titles{{a, "first title"}, {b, "second title"}, {"foreign", "enc1:AAAA"}}));

    // Another row given the first one's stored text, the first one renamed, a new block.
    auto stmt = conn_.prepare("UPDATE activity_blocks SET window_title = ?2 WHERE id = ?1");
    // Row b now holds the very text stored for a. Titles remembered by row id would still say
    // "second title"; they have to follow the stored text.
    ASSERT_TRUE(stmt->bind(1, std::string_view(b)) && stmt->bind(2, std::string_view(stored_title(a))) && stmt->run());
    stmt = conn_.prepare("UPDATE activity_blocks SET window_title = ?2 WHERE id = ?1");
    // Encrypted with the same cipher as the store's, so the new text reads back as "renamed".
    ASSERT_TRUE(stmt->bind(1, std::string_view(a)) &&
                stmt->bind(2, std::string_view(encrypt_title(*cipher_, "renamed"))) && stmt->run());
    const std::string c = insert("third title", day + 6h, day + 7h);
    EXPECT_EQ(titles(), (Titles{{a, "renamed"}, {b, "first title"}, {c, "third title"}, {"foreign", "enc1:AAAA"}}));
    EXPECT_EQ(titles(), (Titles{{a, "renamed"}, {b, "first title"}, {c, "third title"}, {"foreign", "enc1:AAAA"}}));
}

// Titles are written and read with the cipher the store was opened with, which
// the store keeps, whatever the process-wide one is.
TEST_F(ActivityBlocks, TitlesGoThroughTheCipherTheStoreWasOpenedWith) {
    const TitleCipher own = *TitleCipher::from_hex_key(std::string(64, 'c'));
    auto opened = open_store(dir_.file("own.db"), own);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    Store store = std::move(*opened);
    EXPECT_EQ(store.cipher().key_id(), own.key_id());
    const Instant day = at("2025-03-04T00:00:00+00:00");
    ASSERT_TRUE(insert_activity_block(store, new_uuid_v4_text(), "Editor", "kept under its own key", std::nullopt,
                                      day + 1h, day + 2h));

    auto row = store.prepare("SELECT window_title FROM activity_blocks");
    ASSERT_TRUE(row.has_value() && *row->step());
    const std::string stored = *row->text(0);
    EXPECT_EQ(decrypt_title(own, stored), "kept under its own key");
    // With the wrong key decrypt_title returns the stored text unchanged, which is what the
    // readers show for a foreign title too.
    EXPECT_EQ(decrypt_title(*cipher_, stored), stored);  // not the process-wide key
    for (const auto& list : {blocks_between(store, day, day + 24h), select_recent_activity(store, -1)}) {
        ASSERT_TRUE(list.has_value()) << list.error();
        ASSERT_EQ(list->size(), 1u);
        EXPECT_EQ(list->front().window_title, "kept under its own key");
    }
}

TEST_F(ActivityBlocks, AnUnreadableRowFailsTheWholeList) {
    insert_raw("good", "t", "2025-03-04T01:00:00+00:00", "2025-03-04T01:00:05+00:00");
    // SQLite keeps a text that is no number as text, even in an integer column, so the row goes in
    // and fails only when read.
    ASSERT_TRUE(conn_.exec(
        "INSERT INTO activity_blocks (id, app_name, window_title, start_time, end_time, duration_seconds)"
        " VALUES ('bad', 'App', 't', '2025-03-04T02:00:00+00:00', '2025-03-04T02:00:05+00:00', 'many')"));
    auto list = select_recent_activity(conn_, -1);
    ASSERT_FALSE(list.has_value());
    // Columns are counted from 0 in the order of the select: the duration is the seventh and the
    // application's name the second.
    EXPECT_EQ(list.error(), "Invalid column type Text at index: 6, name: duration_seconds");

    // Repairs the duration first, so that the name alone is at fault in the second read.
    ASSERT_TRUE(conn_.exec("UPDATE activity_blocks SET duration_seconds = 1, app_name = x'00' WHERE id = 'bad'"));
    auto blob = select_unsynced_activity(conn_, -1);
    ASSERT_FALSE(blob.has_value());
    EXPECT_EQ(blob.error(), "Invalid column type Blob at index: 1, name: app_name");
}

TEST_F(ActivityBlocks, TheDebugRecordCarriesNoNamesOrTitles) {
    std::vector<std::string> records;
    // The sink writes to a local vector, so it has to be removed before the test returns. That is
    // why the result of the insert is held in r and asserted only after the sink is gone.
    set_log_sink(
        [&](LogLevel level, std::string_view target, std::string_view message) {
            if (level == LogLevel::Debug && target == "desktop_lib::db") records.emplace_back(message);
        },
        LogLevel::Debug);
    const Instant start = at("2025-03-04T09:00:00+00:00");
    const std::string id = new_uuid_v4_text();
    const auto r = insert_activity_block(conn_, id, "  Code  ", "naïve title", std::nullopt, start, start + 42s);
    (void)insert_activity_block(conn_, new_uuid_v4_text(), "x", "y", std::nullopt, start, start);  // not written
    set_log_sink(nullptr, LogLevel::Info);
    ASSERT_TRUE(r.has_value());
    // Lengths are given in characters, after trimming: "  Code  " counts 4, and "naïve title"
    // counts 11 although it takes 12 bytes. The block without a duration leaves no record.
    EXPECT_EQ(records, std::vector<std::string>{"block recorded id=" + id +
                                                " app=<redacted:4 chars> title=<redacted:11 chars> seconds=42"});
}

// Until the process-wide cipher is set, titles are written and read plain. The
// cipher can be set only once per process, so this runs in a fresh copy of the
// test program.
TEST(ActivityBlocksWithoutCipher, TitlesAreStoredPlainUntilTheCipherIsSet) {
    // In this style the child starts the program anew and runs just this test, so no earlier test
    // has set the cipher there. A plain fork would inherit it from the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child reports through its exit code, so the checks are gathered in ok and not made as
    // expectations.
    EXPECT_EXIT(
        {
            testing::TempDir dir;
            auto conn = open_store(dir.file("activity.db"));
            const Instant start = at("2025-03-04T09:00:00+00:00");
            bool ok = conn.has_value() &&
                      insert_activity_block(*conn, new_uuid_v4_text(), "App", "plain title", std::nullopt, start,
                                            start + 5s)
                          .has_value();
            if (ok) {
                auto stmt = conn->prepare("SELECT window_title FROM activity_blocks");
                ok = *stmt->step() && *stmt->text(0) == "plain title";
                auto blocks = blocks_between(*conn, start, start + 1h);
                ok = ok && blocks.has_value() && blocks->size() == 1 && blocks->front().window_title == "plain title";
            }
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(RedactForLog, CountsCharactersAfterTrimming) {
    // Characters are counted, not bytes: "äöü" is 3 though it takes six bytes. The no-break and
    // ideographic spaces are trimmed like ordinary ones, and a text of nothing else reads as
    // empty.
    const std::pair<const char*, const char*> cases[] = {
        {"  Code  ", "<redacted:4 chars>"}, {"   ", "<empty>"},         {"", "<empty>"},
        {"\u00a0\u3000\t", "<empty>"},     {"äöü", "<redacted:3 chars>"}, {"🎉 a", "<redacted:3 chars>"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(redact_for_log(text), expected) << text;
}

}  // namespace
}  // namespace kelvara

namespace kelvara {
namespace {

// The unsynced count is kept between calls; every way the rows can change under
// it must still give the count that a fresh COUNT(*) gives.
TEST_F(ActivityBlocks, UnsyncedCountFollowsEveryWriteAroundItsCache) {
    const Instant t = at("2025-03-04T09:00:00+00:00");
    // Asks for the count and holds it against a fresh COUNT(*) of the rows, so every call below
    // checks the kept value as well as the expected figure.
    auto queued = [&] {
        auto n = count_unsynced_blocks(conn_);
        EXPECT_TRUE(n.has_value());
        EXPECT_EQ(*n, count("synced = 0 AND excluded_at IS NULL"));
        return *n;
    };
    EXPECT_EQ(queued(), 0);
    const std::string a = insert("a", t, t + 10s);
    const std::string b = insert("b", t + 10s, t + 20s);
    const std::string c = insert("c", t + 20s, t + 30s);
    EXPECT_EQ(queued(), 3);

    // The repeated id takes one off the count, not two, and the unknown id takes off none: 3
    // becomes 2.
    ASSERT_TRUE(mark_activity_synced(conn_, {a, a, "missing"}));
    EXPECT_EQ(queued(), 2);
    // a is synced already, so only b leaves the queue.
    ASSERT_TRUE(mark_activity_excluded(conn_, {b, a}, t + 1h));
    EXPECT_EQ(queued(), 1);

    // A marking that fails half-way is rolled back.
    ASSERT_TRUE(conn_.exec("CREATE TRIGGER refuse_second BEFORE UPDATE ON activity_blocks WHEN OLD.id = '" + c +
                           "' BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
    insert("d", t + 30s, t + 40s);
    EXPECT_EQ(queued(), 2);
    // "e" is inserted while the argument list is built, before the marking begins, so it stays: 2
    // + 1 = 3. Its mark is undone when the trigger refuses c.
    EXPECT_FALSE(mark_activity_synced(conn_, {insert("e", t + 40s, t + 50s), c}));
    EXPECT_EQ(queued(), 3);
    // The trigger would also refuse the plain UPDATE of c that comes next.
    ASSERT_TRUE(conn_.exec("DROP TRIGGER refuse_second"));

    // A write on this connection that is not ours, and a commit by another connection.
    ASSERT_TRUE(conn_.exec("UPDATE activity_blocks SET synced = 1 WHERE id = '" + c + "'"));
    EXPECT_EQ(queued(), 2);
    {
        auto other = open_store(dir_.file("activity.db"));
        ASSERT_TRUE(other.has_value()) << other.error();
        // The row is written by this connection and then marked by the other, so a count kept from
        // before either write would be wrong.
        insert_raw(new_uuid_v4_text(), "x", "2025-03-04T10:00:00+00:00", "2025-03-04T10:00:01+00:00");
        ASSERT_TRUE(other->exec("UPDATE activity_blocks SET synced = 1"));
    }
    EXPECT_EQ(queued(), 0);

    // Writes to other tables leave the count as it was, without counting again;
    // a table emptied whole is seen although SQLite reports no row of it.
    insert("f", t + 50s, t + 60s);
    EXPECT_EQ(queued(), 1);
    ASSERT_TRUE(conn_.exec("INSERT OR REPLACE INTO app_meta (key, value) VALUES ('k', 'v')"));
    Result<std::int64_t> kept;
    bool counted = false;
    // Looks for a COUNT(*) among the statements, which would show that the rows were counted again
    // and not taken from what is kept.
    for (const std::string& sql : testing::statements_run_by(conn_, [&] { kept = count_unsynced_blocks(conn_); }))
        counted = counted || sql.find("COUNT(*)") != std::string::npos;
    EXPECT_FALSE(counted);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(*kept, 1);
    ASSERT_TRUE(conn_.exec("DELETE FROM activity_blocks"));
    EXPECT_EQ(queued(), 0);
}

// The queue's length the file keeps follows whatever another program writes,
// with recursive triggers off (REPLACE then deletes without delete triggers)
// and on; and the triggers that keep it change nothing in what each statement
// does: a twin file without them gets the same outcome and the same rows.
TEST_F(ActivityBlocks, TheQueueLengthTheFileKeepsFollowsEveryWriter) {
    const std::string columns = "(id, app_name, window_title, start_time, end_time, duration_seconds, synced, excluded_at)";
    // One row as SQL text. The last argument goes in as it stands, so it must be an SQL literal:
    // NULL, or a text with its quotes.
    const auto row = [](const char* id, int synced, const char* excluded) {
        return std::string("('") + id + "', 'App', 't', 's', 'e', 1, " + std::to_string(synced) + ", " + excluded + ")";
    };
    // Each write starts from the rows the one before it left. The first queues a, b and e, which
    // makes 3. Then a is replaced by a synced row, leaving 2, and c by a queued one, making 3
    // again. The fourth removes both b and e and adds a new e: 3 - 2 + 1 = 2.
    const std::vector<std::string> writes = {
        "INSERT INTO activity_blocks " + columns + " VALUES " + row("a", 0, "NULL") + ", " + row("b", 0, "NULL") +
            ", " + row("c", 1, "NULL") + ", " + row("d", 0, "'x'") + ", " + row("e", 0, "NULL"),
        "INSERT OR REPLACE INTO activity_blocks " + columns + " VALUES " + row("a", 1, "NULL"),
        "REPLACE INTO activity_blocks " + columns + " VALUES " + row("c", 0, "NULL"),
        // Displaces two queued rows at once: b by its rowid, e by its id.
        "REPLACE INTO activity_blocks (rowid, id, app_name, window_title, start_time, end_time, duration_seconds)"
        " SELECT (SELECT rowid FROM activity_blocks WHERE id = 'b'), 'e', 'App', 't', 's', 'e', 1",
        "INSERT OR IGNORE INTO activity_blocks " + columns + " VALUES " + row("e", 1, "NULL") + ", " +
            row("f", 0, "NULL"),
        "INSERT INTO activity_blocks " + columns + " VALUES " + row("f", 1, "NULL"),  // refused: f exists
        "INSERT INTO activity_blocks " + columns + " VALUES " + row("f", 1, "NULL") +
            " ON CONFLICT(id) DO UPDATE SET synced = excluded.synced",
        "INSERT INTO activity_blocks " + columns + " VALUES " + row("g", 0, "NULL") + ", " + row("h", 0, "NULL") +
            " ON CONFLICT DO NOTHING",
        "UPDATE activity_blocks SET synced = 1 WHERE id = 'g'",
        "UPDATE activity_blocks SET excluded_at = 'x' WHERE id = 'h'",
        "UPDATE activity_blocks SET synced = 0, excluded_at = NULL",
        "UPDATE OR REPLACE activity_blocks SET id = 'e' WHERE id = 'g'",
        "UPDATE OR REPLACE activity_blocks SET rowid = (SELECT MAX(rowid) FROM activity_blocks) WHERE id = 'a'",
        "UPDATE OR IGNORE activity_blocks SET id = 'c' WHERE id = 'h'",
        "UPDATE activity_blocks SET id = 'renamed' WHERE id = 'h'",
        "DELETE FROM activity_blocks WHERE id = 'c'",
        "BEGIN; INSERT INTO activity_blocks " + columns + " VALUES " + row("i", 0, "NULL") + "; ROLLBACK",
        "DELETE FROM activity_blocks",
        "INSERT INTO activity_blocks " + columns + " VALUES " + row("j", 0, "NULL"),
    };
    Store twin;
    {
        auto opened = open_store(dir_.file("twin.db"), *cipher_);
        ASSERT_TRUE(opened.has_value()) << opened.error();
        twin = std::move(*opened);
        // Takes away the queue table and its six triggers. What the statements then do to the
        // blocks is the yardstick for the file that keeps them.
        ASSERT_TRUE(twin.exec("DROP TABLE activity_blocks_queue; DROP TRIGGER activity_blocks_queue_before_insert;"
                              "DROP TRIGGER activity_blocks_queue_after_insert;"
                              "DROP TRIGGER activity_blocks_queue_before_key_update;"
                              "DROP TRIGGER activity_blocks_queue_after_key_update;"
                              "DROP TRIGGER activity_blocks_queue_after_marking;"
                              "DROP TRIGGER activity_blocks_queue_after_delete"));
    }
    const auto rows_of = [](Connection& conn) {
        // The rowid is compared too, since some of the writes move or reuse one. A NULL would turn
        // the whole joined text into NULL, hence the ifnull.
        auto stmt = conn.prepare("SELECT rowid || ' ' || id || ' ' || synced || ' ' || ifnull(excluded_at, '-')"
                                 " FROM activity_blocks ORDER BY rowid");
        std::vector<std::string> rows;
        while (*stmt->step()) rows.push_back(*stmt->text(0));
        return rows;
    };
    for (const bool recursive : {false, true}) {
        SCOPED_TRACE(recursive ? "recursive triggers" : "no recursive triggers");
        sqlite3* raw = nullptr;
        // Opened directly through SQLite and not with open_store, as another program would open
        // it. What keeps the queue's length must therefore work from within the file.
        ASSERT_EQ(sqlite3_open(dir_.file("activity.db").c_str(), &raw), SQLITE_OK);
        Connection other(raw);
        // This setting belongs to a connection and is not stored in the file, so it is set on the
        // one that writes.
        ASSERT_TRUE(other.exec(recursive ? "PRAGMA recursive_triggers = ON" : "PRAGMA recursive_triggers = OFF"));
        for (Connection* conn : {static_cast<Connection*>(&other), static_cast<Connection*>(&twin)})
            ASSERT_TRUE(conn->exec("DELETE FROM activity_blocks"));
        for (const std::string& write : writes) {
            SCOPED_TRACE(write);
            // Only success or failure is compared. Some of the writes are meant to be refused, and
            // both files must then refuse them.
            EXPECT_EQ(other.exec(write).has_value(), twin.exec(write).has_value());
            (void)other.exec("ROLLBACK");  // what a failing batch left open
            (void)twin.exec("ROLLBACK");
            EXPECT_EQ(rows_of(other), rows_of(twin));
            Result<std::int64_t> queued;
            bool counted = false;
            for (const std::string& sql :
                 testing::statements_run_by(conn_, [&] { queued = count_unsynced_blocks(conn_); }))
                counted = counted || sql.find("COUNT(*)") != std::string::npos;
            // The length must come from what the file keeps even after another connection's write,
            // without counting the rows.
            EXPECT_FALSE(counted);
            ASSERT_TRUE(queued.has_value()) << queued.error();
            EXPECT_EQ(*queued, count("synced = 0 AND excluded_at IS NULL"));
        }
    }
}

}  // namespace
}  // namespace kelvara
