#pragma once
// "Today" in the user's local calendar, over blocks stored with UTC instants.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <date/tz.h>

#include "db/activity_blocks.h"
#include "db/store.h"
#include "platform/local_zone.h"
#include "records/records.h"
#include "support/result.h"
#include "support/time_text.h"

namespace kelvara {

// The local calendar day as 25 UTC bounds: bound h is where local hour h begins,
// bound 24 where the next day begins. Hour slot k runs from bound k (included)
// to bound k + 1 (excluded). The bounds never decrease; a skipped hour gives two
// equal bounds and an empty slot, a repeated hour a slot of two real hours.
struct DaySlots {
    std::string date;  // "%Y-%m-%d"
    std::array<Instant, 25> bounds{};
    bool operator==(const DaySlots&) const = default;
};

// Pure: the day of `now` in `zone`.
DaySlots local_day_slots(Instant now, const LocalZone& zone);

inline constexpr std::uint64_t kDefaultTopAppsLimit = 5;

// Pure: folds the day's blocks into the summary (their order does not matter).
TodaySummary fold_day_spans(const DaySlots& day, Instant now, const DaySpans& blocks, std::int64_t queued,
                                std::uint64_t limit);

// The same for whole blocks. A block whose start or end cannot be read counts nowhere.
TodaySummary fold_today_summary(const DaySlots& day, Instant now, const std::vector<ActivityBlock>& blocks,
                                std::int64_t queued, std::uint64_t limit);

// Reads the day's blocks (their applications and times only) and the upload
// queue under one hold of the store lock, then folds them with the lock
// released. A missing limit means 5.
Result<TodaySummary> get_today_summary(const Db& db, std::optional<std::uint64_t> limit, Instant now,
                                       const LocalZone& zone);

// The same for the current instant in the local zone (TZ, else the system's).
Result<TodaySummary> get_today_summary(const Db& db, std::optional<std::uint64_t> limit);

}  // namespace kelvara
