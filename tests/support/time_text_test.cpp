/*
 * Checks the conversion between instants and their text in both directions, and the whole seconds
 * between two instants. Some instants are built from a day and a time of day, others read from
 * text, so formatting and parsing also check each other. Many expected values sit where a signed
 * 64-bit count of nanoseconds runs out or where rounding would show.
 */
#include "support/time_text.h"

#include <gtest/gtest.h>

#include <optional>

namespace kelvara {
namespace {

using namespace std::chrono;

Instant at(sys_days day, nanoseconds since_midnight) { return day + since_midnight; }

TEST(TimeText, WritesUtcWithShortestFractionOfThreeSixOrNineDigits) {
    // 20089 days lead from 1970-01-01 to 2025-01-01, and 62 more to 4 March.
    const sys_days day = sys_days{} + days{20151};  // 2025-03-04
    // The fraction grows in groups of three digits and keeps its zeros: 120 ms gives .120, while
    // 123456700 ns is no whole number of microseconds and needs all nine. The last case would roll
    // into the next day if anything were rounded.
    struct Case {
        nanoseconds since_midnight;
        const char* text;
    } cases[] = {
        {hours{9} + minutes{15} + seconds{2}, "2025-03-04T09:15:02+00:00"},
        {hours{9} + minutes{15} + seconds{2} + milliseconds{120}, "2025-03-04T09:15:02.120+00:00"},
        {hours{9} + minutes{15} + seconds{2} + microseconds{123456}, "2025-03-04T09:15:02.123456+00:00"},
        {hours{9} + minutes{15} + seconds{2} + nanoseconds{123456700}, "2025-03-04T09:15:02.123456700+00:00"},
        {nanoseconds{1}, "2025-03-04T00:00:00.000000001+00:00"},
        {hours{23} + minutes{59} + seconds{59} + nanoseconds{999999999}, "2025-03-04T23:59:59.999999999+00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_time(at(day, c.since_midnight)), c.text);
}

TEST(TimeText, ReadsAnyOffsetAndRoundTrips) {
    const Instant t = *parse_time("2025-03-04T09:15:02.1234567+00:00");
    EXPECT_EQ(format_time(t), "2025-03-04T09:15:02.123456700+00:00");
    EXPECT_EQ(*parse_time("2025-03-04T10:15:02+01:00"), *parse_time("2025-03-04T09:15:02Z"));
    // A lower-case t or z and a space in place of the T are accepted; 04:15:02 at -05:00 is
    // 09:15:02 UTC.
    EXPECT_EQ(*parse_time("2025-03-04t04:15:02-05:00"), *parse_time("2025-03-04 09:15:02z"));
    // Thirteen digits are read as their first nine, and the trailing 1234 is dropped.
    EXPECT_EQ(format_time(*parse_time("2025-03-04T09:15:02.1234567891234+00:00")),
              "2025-03-04T09:15:02.123456789+00:00");
    // Taking off the offset of -01:00 adds an hour, which carries into the next day, month and
    // year.
    EXPECT_EQ(format_time(*parse_time("2024-12-31T23:30:00-01:00")), "2025-01-01T00:30:00+00:00");
}

TEST(TimeText, RefusesMalformedTexts) {
    // Among these are an absent offset, an offset without its colon, a day that February lacks,
    // hour 24 and a point with no digits after it.
    for (const char* bad : {"", "2025-03-04", "2025-03-04T09:15:02", "2025-03-04T09:15:02+0100",
                            "2025-02-30T00:00:00Z", "2025-03-04T24:00:00Z", "2025-03-04T09:15:02.Z",
                            "2025-03-04T09:15:02Z ", " 2025-03-04T09:15:02Z", "2025-3-04T09:15:02Z"}) {
        EXPECT_FALSE(parse_time(bad).has_value()) << bad;
    }
}

// The text form holds years 0000-9999, an instant 1677-2262: the edges read
// exactly, anything past them is refused in words, and nothing wraps.
TEST(TimeText, TheWholeRangeOfInstantsAndNothingPastIt) {
    const Instant lowest = Instant::min();
    const Instant highest = Instant::max();
    EXPECT_EQ(format_time(lowest), "1677-09-21T00:12:43.145224192+00:00");
    EXPECT_EQ(format_time(highest), "2262-04-11T23:47:16.854775807+00:00");
    // One nanosecond before the epoch belongs to the previous day, so the split into days must
    // round down, not toward zero.
    EXPECT_EQ(format_time(Instant(nanoseconds{-1})), "1969-12-31T23:59:59.999999999+00:00");

    // The limit applies to the instant, after the offset: 00:47:16 on 12 April at +01:00 is still
    // the highest one, while the highest clock time at -00:01 lies a minute past it.
    const struct {
        const char* text;
        std::optional<Instant> read;
    } cases[] = {
        {"1677-09-21T00:12:43.145224192Z", lowest},
        {"2262-04-11T23:47:16.854775807Z", highest},
        {"2262-04-12T00:47:16.854775807+01:00", highest},
        {"1677-09-20T23:12:43.145224192-01:00", lowest},
        {"1677-09-21T00:12:43.145224191Z", std::nullopt},
        {"2262-04-11T23:47:16.854775808Z", std::nullopt},
        {"2262-04-11T23:47:16.854775807-00:01", std::nullopt},
        {"9999-12-31T23:59:59.999999999+00:00", std::nullopt},
        {"9999-12-31T23:59:59-23:59", std::nullopt},
        {"0001-01-01T00:00:00+00:00", std::nullopt},
        {"0000-01-01T00:00:00+23:59", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto read = parse_time(c.text);
        if (c.read) {
            // The streamed text is evaluated only when the assertion fails, so error() is not
            // called on a good result.
            ASSERT_TRUE(read.has_value()) << read.error();
            EXPECT_EQ(*read, *c.read);
        } else {
            ASSERT_FALSE(read.has_value()) << format_time(*read);
            EXPECT_EQ(read.error(), kTimeOutOfRange);
        }
    }
}

TEST(TimeText, WholeSecondsTruncateTowardZeroForAnyTwoInstants) {
    const Instant t = *parse_time("2025-03-04T09:15:02Z");
    EXPECT_EQ(whole_seconds_between(t, t + milliseconds{1999}), 1);
    // Rounding down would give -1 here and -2 on the next line.
    EXPECT_EQ(whole_seconds_between(t, t - milliseconds{999}), 0);
    EXPECT_EQ(whole_seconds_between(t, t - milliseconds{1500}), -1);
    // 2^64 - 1 nanoseconds apart: more than the difference itself can hold.
    EXPECT_EQ(whole_seconds_between(Instant::min(), Instant::max()), 18'446'744'073LL);
    EXPECT_EQ(whole_seconds_between(Instant::max(), Instant::min()), -18'446'744'073LL);
    // Some 347 years lie between these two, more than the 292 or so that signed 64-bit nanoseconds
    // can count.
    EXPECT_EQ(whole_seconds_between(*parse_time("1678-01-01T00:00:00Z"), t), 10'955'639'702LL);
}

}  // namespace
}  // namespace kelvara
