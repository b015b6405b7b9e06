// The today summary as the page polls it: one day of 2,000 blocks inside a
// store of a year of blocks (~500,000 rows) whose titles are encrypted.
#include <benchmark/benchmark.h>

#include <cstdlib>  // mkdtemp
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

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
constexpr int kBlocksPerOtherDay = 1370;
constexpr int kBlocksOnTheDay = 2000;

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

// The store, built once per process and removed at exit.
struct Fixture {
    std::filesystem::path dir;
    Db db;
    const date::time_zone* zone = nullptr;
    Instant now;
    bool earlier_days_synced = false;

    Fixture() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "kelvara-today-bench-XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("cannot create a temporary directory");
        dir = tmpl;

        auto cipher = TitleCipher::from_hex_key(random_hex_key());
        if (!cipher || !set_title_cipher(*cipher)) throw std::runtime_error("cannot set the title cipher");
        auto opened = open_store((dir / "activity.db").string());
        if (!opened) throw std::runtime_error(opened.error());
        db = Db(std::move(*opened));

        zone = date::locate_zone("Europe/Berlin");
        // The last day of the year of data: 2026-06-15 in Berlin (+02:00), now 23:00 local.
        now = *parse_time("2026-06-15T21:00:00Z");
        const DaySlots today = local_day_slots(now, zone);

        std::mt19937 rng(7);
        auto lock = db.lock();
        auto tx = Transaction::begin(lock.conn());
        if (!tx) throw std::runtime_error(tx.error());
        auto add = [&](Instant start, Instant end) {
            const char* app = kApps[rng() % std::size(kApps)];
            const std::string title = std::string(app) + " \xE2\x80\x94 document " + std::to_string(rng() % 100000);
            auto r = insert_activity_block(lock.conn(), new_uuid_v4_text(), app, title,
                                           std::optional<std::string>("app"), start, end);
            if (!r) throw std::runtime_error(r.error());
        };
        for (int d = kDays - 1; d >= 1; --d) {
            const Instant first = today.bounds.front() - std::chrono::days(d) + 7h;
            for (int i = 0; i < kBlocksPerOtherDay; ++i) {
                const Instant start = first + std::chrono::seconds(40 * i);
                add(start, start + 30s);
            }
        }
        // 2,000 blocks between local midnight and now, the first across midnight.
        const Instant first = today.bounds.front() - 20s;
        for (int i = 0; i < kBlocksOnTheDay; ++i) {
            const Instant start = first + std::chrono::seconds(41 * i);
            add(start, start + 40s);
        }
        if (auto r = tx->commit(); !r) throw std::runtime_error(r.error());
    }

    ~Fixture() {
        db = Db();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// Either the store of a user who never signs in (every block waits for upload)
// or of one whose earlier days were uploaded (only today's blocks wait).
void set_earlier_days_synced(Fixture& f, bool synced) {
    if (f.earlier_days_synced == synced) return;
    const DaySlots day = local_day_slots(f.now, f.zone);
    auto lock = f.db.lock();
    auto stmt = lock.conn().prepare("UPDATE activity_blocks SET synced = ?2 WHERE start_time < ?1");
    const std::string bound = format_time(day.bounds.front());
    if (!stmt || !stmt->bind(1, std::string_view(bound)) || !stmt->bind(2, std::int64_t{synced ? 1 : 0}) ||
        !stmt->run()) {
        throw std::runtime_error("cannot mark the earlier days");
    }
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
