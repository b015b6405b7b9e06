// The today summary as the page polls it: one day of 2,000 or of 20,000 blocks
// inside a store of a year of blocks (~500,000 rows) whose titles are
// encrypted, beside its floor in the same run: SQLite's own scan of the day's
// rows reading their application names and durations, on the same connection.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <map>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "days_of_blocks.h"
#include "db/activity_blocks.h"
#include "db/app_meta.h"
#include "db/store.h"
#include "db/title_cipher.h"
#include "lib/today_summary.h"
#include "platform/host_facts.h"
#include "support/uuid.h"

namespace kelvara {
namespace {

using namespace std::chrono_literals;

constexpr int kDays = 365;
constexpr int kHeavyDay = 20'000;

const char* const kApps[] = {"Editor",   "Browser", "Terminal", "Mail",   "Chat",    "Calendar", "Music",
                             "Files",    "Notes",   "Slides",   "Sheets", "Docs",    "Designer", "Video",
                             "Code",     "code",    "Mail 2",   "Maps",   "Reader",  "Settings"};

std::string random_hex_key() {
    std::random_device rd;
    std::string hex;
    const char* digits = "0123456789abcdef";
    for (int i = 0; i < 64; ++i) hex += digits[rd() % 16];
    return hex;
}

// Titles are encrypted under a fresh key, as the program stores them; set before
// the first store opens, which takes the process's cipher. It can be set once,
// so every store of the run shares it.
bool use_random_title_key() {
    static const bool set = [] {
        auto cipher = TitleCipher::from_hex_key(random_hex_key());
        if (!cipher || !set_title_cipher(*cipher)) throw std::runtime_error("cannot set the title cipher");
        return true;
    }();
    return set;
}

// A store per size of the day, built when first asked for and removed at exit.
struct Fixture {
    bool keyed = use_random_title_key();
    bench::TempStore store{"today-bench"};
    Db& db = store.db;
    const date::time_zone* zone = date::locate_zone("Europe/Berlin");
    // The last day of the year of data: 2026-06-15 in Berlin (+02:00), now 23:00 local.
    Instant now = *parse_time("2026-06-15T21:00:00Z");
    DaySlots day = local_day_slots(now, zone);
    std::size_t blocks_on_the_day;
    bool earlier_days_synced = false;
    std::mt19937 rng{7};

    explicit Fixture(int blocks) : blocks_on_the_day(static_cast<std::size_t>(blocks)) {
        bench::add_days_of_blocks(
            db, day, kDays, [&](Store& conn, Instant start, Instant end) { add(conn, start, end); }, blocks);
    }

    // A second connection to the same file, opened when first asked for.
    std::optional<Store> other;
    Store& other_connection() {
        if (!other) {
            auto opened = open_store((store.dir / "activity.db").string());
            if (!opened) throw std::runtime_error(opened.error());
            other = std::move(*opened);
        }
        return *other;
    }

    void add(Store& conn, Instant start, Instant end) {
        const char* app = kApps[rng() % std::size(kApps)];
        const std::string title = std::string(app) + " \xE2\x80\x94 document " + std::to_string(rng() % 100000);
        auto r =
            insert_activity_block(conn, new_uuid_v4_text(), app, title, std::optional<std::string>("app"), start, end);
        if (!r) throw std::runtime_error(r.error());
    }
};

Fixture& fixture(std::int64_t blocks_on_the_day) {
    static std::map<std::int64_t, std::unique_ptr<Fixture>> made;
    auto& f = made[blocks_on_the_day];
    if (!f) f = std::make_unique<Fixture>(static_cast<int>(blocks_on_the_day));
    return *f;
}

void set_earlier_days_synced(Fixture& f, bool synced) {
    if (f.earlier_days_synced == synced) return;
    bench::set_earlier_days_synced(f.db, f.day, synced);
    f.earlier_days_synced = synced;
}

void day_sizes(benchmark::internal::Benchmark* b) {
    b->ArgName("day_blocks")->Arg(bench::kBlocksOnTheDay)->Arg(kHeavyDay)->Unit(benchmark::kMillisecond);
}

// The floor: the day's rows found by their start times and read for their
// application names and durations, prepared, stepped and finalised directly.
// The number of rows read.
std::size_t scan_the_day(Fixture& f) {
    const std::string start_text = format_time(f.day.bounds.front());
    const std::string end_text = format_time(f.day.bounds.back());
    auto lock = f.db.lock();
    sqlite3* db = lock.conn().handle();
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT app_name, duration_seconds FROM activity_blocks"
                       " WHERE start_time >= ?1 AND start_time < ?2",
                       -1, &stmt, nullptr);
    sqlite3_bind_text(stmt, 1, start_text.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 2, end_text.c_str(), -1, SQLITE_TRANSIENT);
    std::int64_t seconds = 0;
    std::size_t rows = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        benchmark::DoNotOptimize(sqlite3_column_text(stmt, 0));
        seconds += sqlite3_column_int64(stmt, 1);
        ++rows;
    }
    sqlite3_finalize(stmt);
    benchmark::DoNotOptimize(seconds);
    return rows;
}

void BM_DayScanFloor(benchmark::State& state) {
    Fixture& f = fixture(state.range(0));
    std::size_t rows = 0;
    for (auto _ : state) rows = scan_the_day(f);
    state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_DayScanFloor)->Apply(day_sizes);

// What happens to the store between two polls of the page.
enum BetweenPolls : std::int64_t {
    kNothingWritten = 0,
    kBlockOfTheDayWritten = 1,  // the tracker wrote a block of the day, as it does every few seconds
    kOtherWrite = 2,            // a write the store cannot account for: everything is read again
    kOtherTableWrite = 3,       // a write to another table (tracking paused or resumed, a timer, a distraction)
    kOtherConnection = 4,       // another connection's commit (of another table): every kept answer is dropped
};

// Rows added to a fixture's day by a benchmark, removed again when it ends so
// that every benchmark meets the day it was built with.
struct AddedToTheDay {
    Fixture& f;
    std::int64_t last_rowid_before;
    std::size_t blocks_before = f.blocks_on_the_day;
    explicit AddedToTheDay(Fixture& fixture) : f(fixture), last_rowid_before(max_rowid(fixture.db)) {}
    ~AddedToTheDay() {
        auto lock = f.db.lock();
        if (!lock.conn().execute("DELETE FROM activity_blocks WHERE rowid > ?1", last_rowid_before))
            std::abort();
        f.blocks_on_the_day = blocks_before;
    }
    static std::int64_t max_rowid(Db& db) {
        auto lock = db.lock();
        auto stmt = lock.conn().prepare("SELECT MAX(rowid) FROM activity_blocks");
        if (!stmt || !stmt->step()) throw std::runtime_error("cannot read the last rowid");
        return *stmt->int64(0);
    }
};

void write_between_polls(Fixture& f, BetweenPolls what, Instant& next_block) {
    auto lock = f.db.lock();
    switch (what) {
        case kNothingWritten: break;
        case kBlockOfTheDayWritten:
            f.add(lock.conn(), next_block, next_block + 3s);
            next_block += 4s;
            ++f.blocks_on_the_day;
            break;
        case kOtherWrite:
            if (!lock.conn().execute("UPDATE activity_blocks SET synced = synced WHERE rowid = 1"))
                throw std::runtime_error("cannot write");
            break;
        case kOtherTableWrite:
            if (!set_tracking_paused(lock.conn(), false)) throw std::runtime_error("cannot write");
            break;
        case kOtherConnection:
            if (!set_tracking_paused(f.other_connection(), false)) throw std::runtime_error("cannot write");
            break;
    }
}

// The ratio itself: the summary and the floor taken in turn, call by call, so
// that both meet the same machine (the load on these machines moves from one
// second to the next), with the page's last poll before each call and what
// happened between the two. Each counter is the mean of one call.
void BM_TodaySummaryOverFloor(benchmark::State& state) {
    Fixture& f = fixture(state.range(0));
    const auto between = static_cast<BetweenPolls>(state.range(1));
    set_earlier_days_synced(f, true);
    std::optional<AddedToTheDay> added;
    if (between == kBlockOfTheDayWritten) added.emplace(f);
    // The tracker's new blocks end an hour before now, within the day.
    Instant next_block = f.now - 1h;
    if (!get_today_summary(f.db, std::nullopt, f.now, f.zone)) state.SkipWithError("no summary");
    using Clock = std::chrono::steady_clock;
    Clock::duration floor{};
    Clock::duration summary{};
    std::int64_t active_seconds = 0;
    for (auto _ : state) {
        write_between_polls(f, between, next_block);
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(scan_the_day(f));
        const auto t1 = Clock::now();
        auto made = get_today_summary(f.db, std::nullopt, f.now, f.zone);
        const auto t2 = Clock::now();
        if (!made || made->top_apps.empty()) state.SkipWithError("no summary");
        active_seconds = made ? made->active_seconds : 0;
        benchmark::DoNotOptimize(made);
        floor += t1 - t0;
        summary += t2 - t1;
    }
    const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    state.counters["floor_ms"] = benchmark::Counter(ms(floor), benchmark::Counter::kAvgIterations);
    state.counters["summary_ms"] = benchmark::Counter(ms(summary), benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = ms(summary) / ms(floor);
    state.counters["active_s"] = static_cast<double>(active_seconds);
}
BENCHMARK(BM_TodaySummaryOverFloor)
    ->ArgNames({"day_blocks", "between_polls"})
    ->ArgsProduct({{bench::kBlocksOnTheDay, kHeavyDay}, {kNothingWritten, kOtherWrite, kOtherTableWrite, kOtherConnection}})
    ->Unit(benchmark::kMillisecond);
// Each call adds a block to the day: a fixed number of them, so that the day
// stays near its size.
BENCHMARK(BM_TodaySummaryOverFloor)
    ->ArgNames({"day_blocks", "between_polls"})
    ->ArgsProduct({{bench::kBlocksOnTheDay, kHeavyDay}, {kBlockOfTheDayWritten}})
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond);

// Args: the day's blocks; 1 when the earlier days are synced, 0 when nothing ever was.
void BM_GetTodaySummary(benchmark::State& state) {
    Fixture& f = fixture(state.range(0));
    set_earlier_days_synced(f, state.range(1) != 0);
    for (auto _ : state) {
        auto summary = get_today_summary(f.db, std::nullopt, f.now, f.zone);
        if (!summary || summary->top_apps.empty()) state.SkipWithError("no summary");
        benchmark::DoNotOptimize(summary);
    }
}
BENCHMARK(BM_GetTodaySummary)
    ->ArgNames({"day_blocks", "earlier_days_synced"})
    ->ArgsProduct({{bench::kBlocksOnTheDay, kHeavyDay}, {1, 0}})
    ->Unit(benchmark::kMillisecond);

// As the page meets it while tracking: the tracker has written a block since
// the last poll (here one of the next day, so that the measured day stays as
// it is), which is what the store's kept answers must survive.
void BM_GetTodaySummaryAfterAWrite(benchmark::State& state) {
    Fixture& f = fixture(state.range(0));
    set_earlier_days_synced(f, true);
    Instant next = f.day.bounds.back() + 1h;
    for (auto _ : state) {
        state.PauseTiming();
        {
            auto lock = f.db.lock();
            f.add(lock.conn(), next, next + 3s);
        }
        next += 4s;
        state.ResumeTiming();
        auto summary = get_today_summary(f.db, std::nullopt, f.now, f.zone);
        if (!summary || summary->top_apps.empty()) state.SkipWithError("no summary");
        benchmark::DoNotOptimize(summary);
    }
}
BENCHMARK(BM_GetTodaySummaryAfterAWrite)->Apply(day_sizes);

// The two reads the summary makes, apart.
void BM_CountUnsyncedBlocks(benchmark::State& state) {
    Fixture& f = fixture(bench::kBlocksOnTheDay);
    set_earlier_days_synced(f, state.range(0) != 0);
    for (auto _ : state) {
        auto lock = f.db.lock();
        benchmark::DoNotOptimize(count_unsynced_blocks(lock.conn()));
    }
}
BENCHMARK(BM_CountUnsyncedBlocks)->ArgName("earlier_days_synced")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// The two reads apart after another connection's commit, when nothing is kept:
// arg 1 0 the upload queue's count, 1 the day's spans.
void BM_ColdRead(benchmark::State& state) {
    Fixture& f = fixture(state.range(0));
    set_earlier_days_synced(f, true);
    Instant unused = f.now;
    for (auto _ : state) {
        state.PauseTiming();
        write_between_polls(f, kOtherConnection, unused);
        benchmark::DoNotOptimize(scan_the_day(f));
        state.ResumeTiming();
        auto lock = f.db.lock();
        if (state.range(1) == 0) {
            benchmark::DoNotOptimize(count_unsynced_blocks(lock.conn()));
        } else {
            benchmark::DoNotOptimize(day_spans_between(lock.conn(), f.day.bounds.front(), f.day.bounds.back()));
        }
    }
}
BENCHMARK(BM_ColdRead)
    ->ArgNames({"day_blocks", "spans"})
    ->ArgsProduct({{bench::kBlocksOnTheDay, kHeavyDay}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// Reading the day's whole blocks (for the tray and sync) without and with decrypting the titles.
void BM_DayBlocks(benchmark::State& state) {
    Fixture& f = fixture(state.range(0));
    for (auto _ : state) {
        auto lock = f.db.lock();
        auto blocks = blocks_between(lock.conn(), f.day.bounds.front(), f.day.bounds.back(), state.range(1) != 0);
        if (!blocks || blocks->size() != f.blocks_on_the_day) state.SkipWithError("wrong day");
        benchmark::DoNotOptimize(blocks);
    }
}
BENCHMARK(BM_DayBlocks)
    ->ArgNames({"day_blocks", "with_titles"})
    ->ArgsProduct({{bench::kBlocksOnTheDay, kHeavyDay}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// What the summary reads of the day: applications and times only.
void BM_DaySpans(benchmark::State& state) {
    Fixture& f = fixture(state.range(0));
    for (auto _ : state) {
        auto lock = f.db.lock();
        auto spans = day_spans_between(lock.conn(), f.day.bounds.front(), f.day.bounds.back());
        if (!spans || spans->spans.size() != f.blocks_on_the_day) state.SkipWithError("wrong day");
        benchmark::DoNotOptimize(spans);
    }
}
BENCHMARK(BM_DaySpans)->Apply(day_sizes);

void BM_FoldOnly(benchmark::State& state) {
    Fixture& f = fixture(state.range(0));
    DaySpans blocks;
    {
        auto lock = f.db.lock();
        blocks = *day_spans_between(lock.conn(), f.day.bounds.front(), f.day.bounds.back());
    }
    for (auto _ : state) benchmark::DoNotOptimize(fold_day_spans(f.day, f.now, blocks, 0, 5));
}
BENCHMARK(BM_FoldOnly)->Apply(day_sizes)->Unit(benchmark::kMicrosecond);

void BM_LocalDaySlots(benchmark::State& state) {
    const date::time_zone* zone = date::locate_zone("Australia/Lord_Howe");
    const Instant now = *parse_time("2026-10-04T03:00:00Z");
    for (auto _ : state) benchmark::DoNotOptimize(local_day_slots(now, zone));
}
BENCHMARK(BM_LocalDaySlots)->Unit(benchmark::kMicrosecond);

// What the live command adds: finding the local zone on every call.
void BM_LocalZoneLookup(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(local_time_zone(system_host_sources()));
}
BENCHMARK(BM_LocalZoneLookup)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kelvara
