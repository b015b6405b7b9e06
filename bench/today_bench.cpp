// The today summary as the page polls it: one day of 2,000 blocks inside a
// store of a year of blocks (~500,000 rows) whose titles are encrypted.
#include <benchmark/benchmark.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "days_of_blocks.h"
#include "db/activity_blocks.h"
#include "db/store.h"
#include "db/title_cipher.h"
#include "lib/today_summary.h"
#include "platform/host_facts.h"
#include "support/uuid.h"

namespace kelvara {
namespace {

using namespace std::chrono_literals;

constexpr int kDays = 365;
using bench::kBlocksOnTheDay;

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
// the store opens, which takes the process's cipher.
bool use_random_title_key() {
    auto cipher = TitleCipher::from_hex_key(random_hex_key());
    if (!cipher || !set_title_cipher(*cipher)) throw std::runtime_error("cannot set the title cipher");
    return true;
}

// The store, built once per process and removed at exit.
struct Fixture {
    bool keyed = use_random_title_key();
    bench::TempStore store{"today-bench"};
    Db& db = store.db;
    const date::time_zone* zone = date::locate_zone("Europe/Berlin");
    // The last day of the year of data: 2026-06-15 in Berlin (+02:00), now 23:00 local.
    Instant now = *parse_time("2026-06-15T21:00:00Z");
    bool earlier_days_synced = false;

    Fixture() {
        std::mt19937 rng(7);
        bench::add_days_of_blocks(db, local_day_slots(now, zone), kDays, [&](Store& conn, Instant start, Instant end) {
            const char* app = kApps[rng() % std::size(kApps)];
            const std::string title = std::string(app) + " \xE2\x80\x94 document " + std::to_string(rng() % 100000);
            auto r = insert_activity_block(conn, new_uuid_v4_text(), app, title, std::optional<std::string>("app"),
                                           start, end);
            if (!r) throw std::runtime_error(r.error());
        });
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void set_earlier_days_synced(Fixture& f, bool synced) {
    if (f.earlier_days_synced == synced) return;
    bench::set_earlier_days_synced(f.db, local_day_slots(f.now, f.zone), synced);
    f.earlier_days_synced = synced;
}

// Arg: 1 when the earlier days are synced, 0 when nothing ever was.
void BM_GetTodaySummary(benchmark::State& state) {
    Fixture& f = fixture();
    set_earlier_days_synced(f, state.range(0) != 0);
    for (auto _ : state) {
        auto summary = get_today_summary(f.db, std::nullopt, f.now, f.zone);
        if (!summary || summary->top_apps.empty()) state.SkipWithError("no summary");
        benchmark::DoNotOptimize(summary);
    }
}
BENCHMARK(BM_GetTodaySummary)->ArgName("earlier_days_synced")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// The two reads the summary makes, apart.
void BM_CountUnsyncedBlocks(benchmark::State& state) {
    Fixture& f = fixture();
    set_earlier_days_synced(f, state.range(0) != 0);
    for (auto _ : state) {
        auto lock = f.db.lock();
        benchmark::DoNotOptimize(count_unsynced_blocks(lock.conn()));
    }
}
BENCHMARK(BM_CountUnsyncedBlocks)->ArgName("earlier_days_synced")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// Reading the day without and with decrypting the titles.
void BM_DayBlocks(benchmark::State& state) {
    Fixture& f = fixture();
    const DaySlots day = local_day_slots(f.now, f.zone);
    for (auto _ : state) {
        auto lock = f.db.lock();
        auto blocks = blocks_between(lock.conn(), day.bounds.front(), day.bounds.back(), state.range(0) != 0);
        if (!blocks || blocks->size() != kBlocksOnTheDay) state.SkipWithError("wrong day");
        benchmark::DoNotOptimize(blocks);
    }
}
BENCHMARK(BM_DayBlocks)->ArgName("with_titles")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_FoldOnly(benchmark::State& state) {
    Fixture& f = fixture();
    const DaySlots day = local_day_slots(f.now, f.zone);
    std::vector<ActivityBlock> blocks;
    {
        auto lock = f.db.lock();
        blocks = *blocks_between(lock.conn(), day.bounds.front(), day.bounds.back(), false);
    }
    for (auto _ : state) benchmark::DoNotOptimize(fold_today_summary(day, f.now, blocks, 0, 5));
}
BENCHMARK(BM_FoldOnly)->Unit(benchmark::kMicrosecond);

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
