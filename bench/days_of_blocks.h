#pragma once
// What the today and tray benchmarks share: a store in a temporary folder of its
// own, filled with days of blocks that end on one local day.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>  // mkdtemp
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "db/store.h"
#include "lib/today_summary.h"

namespace kelvara::bench {

inline constexpr int kBlocksPerOtherDay = 1370;
inline constexpr int kBlocksOnTheDay = 2000;

// A fresh folder kelvara-{name}-XXXXXX with a store in it; both go when this does.
struct TempStore {
    std::filesystem::path dir;
    Db db;

    explicit TempStore(std::string_view name) {
        std::string tmpl = (std::filesystem::temp_directory_path() / ("kelvara-" + std::string(name) + "-XXXXXX")).string();
        if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("cannot create a temporary directory");
        dir = tmpl;
        auto opened = open_store((dir / "activity.db").string());
        if (!opened) throw std::runtime_error(opened.error());
        db = Db(std::move(*opened));
    }
    TempStore(const TempStore&) = delete;
    TempStore& operator=(const TempStore&) = delete;
    ~TempStore() {
        db = Db();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// In one transaction, add(start, end) for every block: on each of the days - 1
// days before `day`, kBlocksPerOtherDay of 30 s, 40 s apart from 07:00 (the
// day's own offset); on the day, blocks_on_the_day, 41 s apart (closer when
// that many would not fit in the day), each a second shorter than the gap, the
// first across midnight.
inline void add_days_of_blocks(Db& db, const DaySlots& day, int days,
                               const std::function<void(Store&, Instant, Instant)>& add,
                               int blocks_on_the_day = kBlocksOnTheDay) {
    using namespace std::chrono_literals;
    auto lock = db.lock();
    auto tx = Transaction::begin(lock.conn());
    if (!tx) throw std::runtime_error(tx.error());
    for (int d = days - 1; d >= 1; --d) {
        const Instant first = day.bounds.front() - std::chrono::days(d) + 7h;
        for (int i = 0; i < kBlocksPerOtherDay; ++i) {
            const Instant start = first + std::chrono::seconds(40 * i);
            add(lock.conn(), start, start + 30s);
        }
    }
    const std::chrono::nanoseconds gap = std::min<std::chrono::nanoseconds>(
        41s, std::chrono::duration_cast<std::chrono::milliseconds>((day.bounds.back() - day.bounds.front()) /
                                                                   blocks_on_the_day));
    const Instant first = day.bounds.front() - std::min<std::chrono::nanoseconds>(20s, gap / 2);
    for (int i = 0; i < blocks_on_the_day; ++i) {
        const Instant start = first + gap * i;
        add(lock.conn(), start, start + gap - 1s);
    }
    if (auto r = tx->commit(); !r) throw std::runtime_error(r.error());
}

// Either the store of a user who never signs in (every block waits for upload)
// or of one whose days before `day` were uploaded (only the day's blocks wait).
inline void set_earlier_days_synced(Db& db, const DaySlots& day, bool synced) {
    auto lock = db.lock();
    if (!lock.conn().execute("UPDATE activity_blocks SET synced = ?2 WHERE start_time < ?1",
                             format_time(day.bounds.front()), std::int64_t{synced ? 1 : 0}))
        throw std::runtime_error("cannot mark the earlier days");
}

}  // namespace kelvara::bench
