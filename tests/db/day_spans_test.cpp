#include "db/day_spans.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/time_text.h"

namespace kelvara {
namespace {

// Times in the store's own form are read without parse_time; every text must
// still read as parse_time reads it, or be left out where parse_time fails.
// All go through one DaySpans, so that a text also meets the date kept from
// the one before it.
TEST(DaySpans, ReadTimesAsParseTimeDoes) {
    const std::vector<std::string> texts = {
        // The store's own form, at its edges.
        "2025-03-04T00:00:00+00:00",
        "2025-03-04T23:59:59+00:00",
        "2025-03-04T23:59:59.999+00:00",
        "2025-03-04T12:34:56.000001+00:00",
        "2025-03-04T12:34:56.999999999+00:00",
        "2025-03-04T05:59:60+00:00",  // a leap second
        "2024-02-29T00:00:00+00:00",
        "2024-02-29T23:59:59.5+00:00",  // a fraction the store never writes
        "2024-03-01T00:00:00.000+00:00",
        "2023-12-31T23:59:59+00:00",
        "1970-01-01T00:00:00+00:00",
        "2261-12-31T23:59:59.999999999+00:00",
        // Other spellings, read by parse_time.
        "2025-03-04T03:00:00Z",
        "2025-03-04t04:00:00+00:00",
        "2025-03-04T04:00:00+02:00",
        "2025-03-04T04:00:00-00:00",
        "2025-03-04 04:00:00+00:00",
        "1969-12-31T23:59:59+00:00",
        "2262-04-11T23:47:16+00:00",
        // Out of range or not times at all, after a text of the same date.
        "2025-03-04T24:00:00+00:00",
        "2025-03-04T12:60:00+00:00",
        "2025-03-04T12:00:61+00:00",
        "2025-03-04T1a:00:00+00:00",
        "2025-03-04T12;00:00+00:00",
        "2025-03-04T12:00:00.12x+00:00",
        "2025-03-04T12:00:00.+00:00",
        "2025-03-04T12:00:00+00:0",
        "2025-03-04T12:00",
        "2025-02-29T06:00:00+00:00",
        "2025-13-01T00:00:00+00:00",
        "2025-00-10T00:00:00+00:00",
        "2025/03/04T12:00:00+00:00",
        "",
        "soon",
    };
    DaySpans spans;
    for (const std::string& text : texts) {
        const std::size_t before = spans.spans.size();
        spans.add("App", text, text);
        const auto parsed = parse_time(text);
        if (!parsed) {
            EXPECT_EQ(spans.spans.size(), before) << text;
            continue;
        }
        ASSERT_EQ(spans.spans.size(), before + 1) << text;
        EXPECT_EQ(spans.spans.back().start, *parsed) << text;
        EXPECT_EQ(spans.spans.back().end, *parsed) << text;
    }
}

// The kept date starts empty (all zero bytes); a text whose date is NULs must
// not be taken for it.
TEST(DaySpans, LeavesOutADateOfNuls) {
    DaySpans spans;
    const std::string text = std::string(10, '\0') + "T12:00:00+00:00";
    spans.add("App", text, text);
    EXPECT_TRUE(spans.spans.empty());
}

// Names are found by their length and first and last eight bytes, which are
// the whole name only up to sixteen bytes; longer names that share those must
// still be told apart, and every length must find its own name again.
TEST(DaySpans, KeepsOneApplicationPerName) {
    const std::vector<std::string> names = {
        "",         "a",        "ab",       "abc",        "abcd",       "abce",           "bbcd",
        "Mail",     "Mail 2",   "Editor",   "Editos",     "Terminal",   "Terminam",       "Code",
        "code",     "Calendar", "Designer", "abcdefghij", "abcdefghik", "abcdefgh-jklmnop",
        "abcdefgh-jklmnoq",     "abcdefgh-X-jklmnop",     "abcdefgh-Y-jklmnop",
        std::string("a\0b", 3), std::string("\0ab", 3),   "app-with-a-long-name-that-repeats",
    };
    DaySpans spans;
    for (int round = 0; round < 2; ++round) {
        for (const std::string& name : names) spans.add(name, "2025-03-04T00:00:00+00:00", "2025-03-04T00:00:01+00:00");
    }
    ASSERT_EQ(spans.apps.size(), names.size());
    ASSERT_EQ(spans.spans.size(), 2 * names.size());
    for (std::size_t i = 0; i < spans.spans.size(); ++i) {
        EXPECT_EQ(spans.apps.at(spans.spans[i].app), names[i % names.size()]) << i;
    }
}

}  // namespace
}  // namespace kelvara
