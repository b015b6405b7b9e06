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

TodaySummary fold_today_summary(const DaySlots& day, Instant now, const std::vector<ActivityBlock>& blocks,
                                std::int64_t queued, std::uint64_t limit) {
    TodaySummary summary;
    summary.date = day.date;
    summary.hours.assign(24, 0);
    summary.queued = queued;

    const auto& bounds = day.bounds;
    const Instant day_start = bounds.front();
    std::vector<TopApp> apps;

    for (const ActivityBlock& block : blocks) {
        const auto start_r = parse_time(block.start_time);
        const auto end_r = parse_time(block.end_time);
        if (!start_r || !end_r) continue;
        const Instant start = *start_r;
        const Instant end = *end_r;

        const long long counted = whole_seconds_between(std::max(start, day_start), std::min(end, now));
        if (counted > 0) {
            summary.active_seconds += counted;
            // A day holds few distinct applications; a linear search is enough.
            auto it = std::find_if(apps.begin(), apps.end(),
                                   [&](const TopApp& a) { return a.app_name == block.app_name; });
            if (it == apps.end()) {
                apps.push_back(TopApp{block.app_name, counted});
            } else {
                it->seconds += counted;
            }
        }

        // The hour slots are not cut at now: a block recorded past now (the
        // clock was set back) still shows in the hours it covers.
        const auto after = std::upper_bound(bounds.begin(), bounds.end(), start);
        auto k = static_cast<std::size_t>(after == bounds.begin() ? 0 : (after - bounds.begin()) - 1);
        for (; k < 24 && bounds[k] < end; ++k) {
            const long long part = whole_seconds_between(std::max(start, bounds[k]), std::min(end, bounds[k + 1]));
            if (part > 0) summary.hours[k] += part;
        }
    }

    summary.app_count = apps.size();
    // std::string compares as unsigned bytes, so "Code" < "code" and a prefix
    // comes first.
    std::stable_sort(apps.begin(), apps.end(), [](const TopApp& a, const TopApp& b) {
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

Result<TodaySummary> get_today_summary(const Db& db, std::optional<std::uint64_t> limit, Instant now,
                                       const LocalZone& zone) {
    const DaySlots day = local_day_slots(now, zone);
    std::vector<ActivityBlock> blocks;
    std::int64_t queued = 0;
    {
        // Only the two queries run under the lock: the tracker and the focus
        // monitor wait for nothing else.
        auto lock = db.lock();
        auto read = blocks_between(lock.conn(), day.bounds.front(), day.bounds.back(), /*with_titles=*/false);
        if (!read) return forward_error(std::move(read));
        blocks = std::move(read).value();
        auto count = count_unsynced_blocks(lock.conn());
        if (!count) return forward_error(std::move(count));
        queued = *count;
    }
    return fold_today_summary(day, now, blocks, queued, limit.value_or(kDefaultTopAppsLimit));
}

Result<TodaySummary> get_today_summary(const Db& db, std::optional<std::uint64_t> limit) {
    const Instant now = now_utc();
    return get_today_summary(db, limit, now, local_time_zone(system_host_sources()));
}

}  // namespace kelvara
