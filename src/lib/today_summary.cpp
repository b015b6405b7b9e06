#include "lib/today_summary.h"

#include <algorithm>
#include <cstdio>

#include "db/activity_blocks.h"
#include "platform/host_facts.h"

namespace kelvara {

namespace {

using std::chrono::hours;

std::string date_text(date::year_month_day ymd) {
    std::array<char, 32> buf{};
    const int n = std::snprintf(buf.data(), buf.size(), "%04d-%02u-%02u", int{ymd.year()}, unsigned{ymd.month()},
                                unsigned{ymd.day()});
    return std::string(buf.data(), static_cast<std::size_t>(n));
}

Instant to_instant(date::sys_seconds t) { return Instant{t}; }

// whole_seconds_between, without its care for instants too far apart to
// subtract unless they are: it runs a few times for every block of the day.
long long seconds_between(Instant a, Instant b) {
    long long nanos = 0;
    if (__builtin_sub_overflow(b.time_since_epoch().count(), a.time_since_epoch().count(), &nanos))
        return whole_seconds_between(a, b);
    return nanos / 1'000'000'000LL;
}

}  // namespace

DaySlots local_day_slots(Instant now, const LocalZone& zone) {
    DaySlots day;
    if (zone.is_utc()) {
        const auto midnight = date::floor<date::days>(now);
        day.date = date_text(date::year_month_day{midnight});
        for (int h = 0; h <= 24; ++h) day.bounds[static_cast<std::size_t>(h)] = midnight + hours{h};
        return day;
    }

    const auto today = date::floor<date::days>(zone.to_local(date::floor<std::chrono::seconds>(now)));
    day.date = date_text(date::year_month_day{today});
    for (std::size_t h = 0; h <= 24; ++h) {
        const date::local_seconds wall = today + hours{h};
        const date::local_info info = zone.get_info(wall);
        Instant t;
        switch (info.result) {
            case date::local_info::unique:
            case date::local_info::ambiguous:
                // For a repeated hour the first period is the earlier one.
                t = to_instant(date::sys_seconds{(wall - info.first.offset).time_since_epoch()});
                break;
            case date::local_info::nonexistent:
            default:
                // A skipped midnight: the day begins at the clock change, its first
                // instant, so that the whole local date is still counted.
                t = h == 0 ? to_instant(info.second.begin) : day.bounds[h - 1] + hours{1};
                break;
        }
        if (h > 0 && t < day.bounds[h - 1]) t = day.bounds[h - 1];
        day.bounds[h] = t;
    }
    return day;
}

TodaySummary fold_day_spans(const DaySlots& day, Instant now, const DaySpans& blocks, std::int64_t queued,
                                std::uint64_t limit) {
    TodaySummary summary;
    summary.date = day.date;
    summary.hours.assign(24, 0);
    summary.queued = queued;

    const auto& bounds = day.bounds;
    const Instant day_start = bounds.front();
    std::vector<std::int64_t> app_seconds(blocks.apps.size(), 0);

    for (const DaySpan& block : blocks.spans) {
        const Instant start = block.start;
        const Instant end = block.end;
        const long long counted = seconds_between(std::max(start, day_start), std::min(end, now));
        if (counted > 0) {
            summary.active_seconds += counted;
            app_seconds[block.app] += counted;
        }

        // The hour slots are not cut at now: a block recorded past now (the
        // clock was set back) still shows in the hours it covers.
        const auto after = std::upper_bound(bounds.begin(), bounds.end(), start);
        auto k = static_cast<std::size_t>(after == bounds.begin() ? 0 : (after - bounds.begin()) - 1);
        for (; k < 24 && bounds[k] < end; ++k) {
            const long long part = seconds_between(std::max(start, bounds[k]), std::min(end, bounds[k + 1]));
            if (part > 0) summary.hours[k] += part;
        }
    }

    // Every counted second is above 0, so an application has an entry exactly
    // when some block of it counted.
    std::vector<TopApp> apps;
    for (std::size_t i = 0; i < app_seconds.size(); ++i) {
        if (app_seconds[i] > 0) apps.push_back(TopApp{blocks.apps[i], app_seconds[i]});
    }
    summary.app_count = apps.size();
    // std::string compares as unsigned bytes, so "Code" < "code" and a prefix
    // comes first; names are distinct, so the order is total.
    std::sort(apps.begin(), apps.end(), [](const TopApp& a, const TopApp& b) {
        if (a.seconds != b.seconds) return a.seconds > b.seconds;
        return a.app_name < b.app_name;
    });
    if (apps.size() > limit) apps.resize(static_cast<std::size_t>(limit));
    summary.top_apps = std::move(apps);

    summary.current_slot = 23;
    for (std::size_t k = 0; k < 24; ++k) {
        if (bounds[k] <= now && now < bounds[k + 1]) {
            summary.current_slot = k;
            break;
        }
    }
    return summary;
}

TodaySummary fold_today_summary(const DaySlots& day, Instant now, const std::vector<ActivityBlock>& blocks,
                                std::int64_t queued, std::uint64_t limit) {
    DaySpans spans;
    for (const ActivityBlock& block : blocks) spans.add(block.app_name, block.start_time, block.end_time);
    return fold_day_spans(day, now, spans, queued, limit);
}

Result<TodaySummary> get_today_summary(const Db& db, std::optional<std::uint64_t> limit, Instant now,
                                       const LocalZone& zone) {
    const DaySlots day = local_day_slots(now, zone);
    DaySpans blocks;
    std::int64_t queued = 0;
    {
        // Only the two queries run under the lock: the tracker and the focus
        // monitor wait for nothing else.
        auto lock = db.lock();
        auto read = day_spans_between(lock.conn(), day.bounds.front(), day.bounds.back());
        if (!read) return forward_error(std::move(read));
        blocks = std::move(read).value();
        auto count = count_unsynced_blocks(lock.conn());
        if (!count) return forward_error(std::move(count));
        queued = *count;
    }
    return fold_day_spans(day, now, blocks, queued, limit.value_or(kDefaultTopAppsLimit));
}

Result<TodaySummary> get_today_summary(const Db& db, std::optional<std::uint64_t> limit) {
    const Instant now = now_utc();
    return get_today_summary(db, limit, now, local_time_zone(system_host_sources()));
}

}  // namespace kelvara
