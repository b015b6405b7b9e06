#pragma once
// UTC instants and their one stored text form.
//
// Every time the native side writes has exactly this form — "+00:00", never "Z",
// and a fraction of 3, 6 or 9 digits or none — because the store compares and
// orders time texts as strings.
#include <chrono>
#include <string>
#include <string_view>

#include "support/result.h"

namespace kelvara {

using Instant = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

Instant now_utc();

// "2025-03-04T09:15:02.123456700+00:00"; the fraction has as few of 3, 6 or 9
// digits as show every non-zero digit, and is left out when zero.
std::string format_time(Instant t);

// The instants that can be read: what signed 64-bit nanoseconds since 1970 hold.
inline constexpr std::string_view kTimeOutOfRange =
    "time out of range: only 1677-09-21T00:12:43.145224192+00:00 to 2262-04-11T23:47:16.854775807+00:00 can be read";

// RFC 3339 with any offset ("Z", "z" or ±HH:MM), "T", "t" or a blank between date
// and time, and a fraction of any length (digits past the ninth are dropped).
// A valid text outside the instants that can be read fails with kTimeOutOfRange.
Result<Instant> parse_time(std::string_view text);

// Whole seconds from a to b, truncated toward zero, for any two instants.
long long whole_seconds_between(Instant a, Instant b);

}  // namespace kelvara
