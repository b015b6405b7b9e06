// The store's two hot paths beside the raw SQLite cost of the same work
// (and, at the end, opening a large store and a title key arriving late):
// - one activity block written per transaction, as the tracker writes them;
// - one day of blocks (2,000) read back with titles decrypted from a store
//   holding a year of blocks, as the tray and the page's status poll do.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "db/activity_blocks.h"
#include "db/store.h"
#include "db/title_cipher.h"
#include "support/time_text.h"
#include "support/uuid.h"

namespace {

using namespace kelvara;
using namespace std::chrono_literals;

constexpr const char* kBenchKey = "8f3a1c5e7b9d0f2a4c6e8a0b2d4f6a8c0e2a4c6e8b0d2f4a6c8e0a2c4e6a8b0d";
constexpr const char* kInsertSql =
    "INSERT INTO activity_blocks\n"
    "(id, app_name, window_title, process_name, start_time, end_time, duration_seconds, synced)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0)";
constexpr const char* kRangeSql =
    "SELECT id, app_name, window_title, process_name, start_time, end_time, duration_seconds, synced, excluded_at"
    " FROM activity_blocks WHERE start_time >= ?3 AND start_time < ?1 AND end_time > ?2 ORDER BY start_time ASC";

const TitleCipher& bench_cipher() {
    static const bool set = [] {
        set_title_cipher(*TitleCipher::from_hex_key(kBenchKey));
        return true;
    }();
    (void)set;
    return current_title_cipher();
}

// A directory under /tmp removed when the process ends.
struct BenchDir {
    std::filesystem::path path;
    BenchDir() {
        std::string pattern = "/tmp/kelvara-bench.XXXXXX";
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path = pattern;
    }
    ~BenchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

BenchDir& bench_dir() {
    static BenchDir dir;
    return dir;
}

Store open_fresh(const std::string& name) {
    const std::string path = (bench_dir().path / name).string();
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
    auto conn = open_store(path);
    if (!conn) throw std::runtime_error(conn.error());
    return std::move(*conn);
}

// The same id text in both insert loops, so neither pays for random ids.
std::string id_for(std::uint64_t n) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012llx", static_cast<unsigned long long>(n));
    return buf;
}

long minor_faults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

const std::string kTitle = "Quarterly report (draft 3).odt — LibreOffice Writer";

// Binds one block row to kInsertSql and runs it; whether it was written.
bool bind_and_step(sqlite3_stmt* stmt, const std::string& id, const std::string& stored_title,
                   const std::string& start_text, const std::string& end_text, std::int64_t seconds) {
    sqlite3_bind_text(stmt, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 2, "LibreOffice Writer", -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 3, stored_title.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 4, "soffice.bin", -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 5, start_text.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 6, end_text.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(stmt, 7, seconds);
    return sqlite3_step(stmt) == SQLITE_DONE;
}

// As above, failing loudly, and resets the statement for the next row.
void insert_row(sqlite3* db, sqlite3_stmt* stmt, const std::string& id, const std::string& stored_title,
                const std::string& start_text, const std::string& end_text, std::int64_t seconds) {
    if (!bind_and_step(stmt, id, stored_title, start_text, end_text, seconds))
        throw std::runtime_error(sqlite3_errmsg(db));
    sqlite3_reset(stmt);
}

// Arg 1: with the day's spans kept on the store, as while the page shows
// Today, so that every insert adds its block to them.
void BM_InsertActivityBlock(benchmark::State& state) {
    bench_cipher();
    Store conn = open_fresh(state.range(0) ? "insert_ours_kept.db" : "insert_ours.db");
    const Instant base = *parse_time("2025-03-04T09:00:00.123+00:00");
    // A range long enough for every block of the run.
    if (state.range(0) && !day_spans_between(conn, base - 1h, base + std::chrono::hours(24 * 3650)))
        throw std::runtime_error("cannot read the spans");
    const std::optional<std::string> process = "soffice.bin";
    std::uint64_t n = 0;
    for (auto _ : state) {
        const Instant start = base + std::chrono::seconds(n * 10);
        auto r = insert_activity_block(conn, id_for(n), "LibreOffice Writer", kTitle, process, start, start + 9s);
        if (!r) state.SkipWithError(r.error().c_str());
        ++n;
    }
}
BENCHMARK(BM_InsertActivityBlock)->ArgName("spans_kept")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The same INSERT prepared, bound, stepped (autocommit) and finalised directly,
// with the stored title and the time texts made beforehand. Arg 1: into a
// store without the today summary's index, 2: without the upload queue's, 3:
// without the triggers that keep the queue's length, 4: without the index of
// blocks across an hour, to show what each costs.
void BM_RawInsert(benchmark::State& state) {
    const TitleCipher& cipher = bench_cipher();
    Store conn = open_fresh("insert_raw.db");
    const char* dropped[] = {nullptr, "DROP INDEX idx_activity_blocks_day", "DROP INDEX idx_activity_blocks_queued",
                             "DROP TRIGGER activity_blocks_queue_before_insert;"
                             "DROP TRIGGER activity_blocks_queue_after_insert",
                             "DROP INDEX idx_activity_blocks_across_hours"};
    if (const char* drop = dropped[state.range(0)]; drop && !conn.exec(drop)) throw std::runtime_error("drop");
    const std::string stored_title = encrypt_title(cipher, kTitle);
    const std::string start_text = "2025-03-04T09:00:00.123+00:00";
    const std::string end_text = "2025-03-04T09:00:09.123+00:00";
    std::uint64_t n = 0;
    for (auto _ : state) {
        const std::string id = id_for(n);
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(conn.handle(), kInsertSql, -1, &stmt, nullptr);
        if (!bind_and_step(stmt, id, stored_title, start_text, end_text, 9))
            state.SkipWithError(sqlite3_errmsg(conn.handle()));
        sqlite3_finalize(stmt);
        ++n;
    }
}
BENCHMARK(BM_RawInsert)->ArgName("dropped")->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);

// A year of blocks: 2,000 on the measured day, 1,366 on each of the other 364
// (about 500,000 rows), titles encrypted as the tracker stores them.
constexpr int kDays = 365;
constexpr int kMeasuredDay = 200;
constexpr int kBlocksOnMeasuredDay = 2000;
constexpr int kBlocksOnOtherDays = 1366;

struct YearStore {
    Store conn;
    Instant day_start;
    Instant day_end;
    std::int64_t rows = 0;
};

YearStore& year_store() {
    static YearStore store = [] {
        const TitleCipher& cipher = bench_cipher();
        YearStore s;
        s.conn = open_fresh("year.db");
        const Instant first = *parse_time("2025-01-01T00:00:00+00:00");
        s.day_start = first + std::chrono::hours(24 * kMeasuredDay);
        s.day_end = s.day_start + 24h;
        if (!s.conn.exec("BEGIN")) throw std::runtime_error("begin");
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(s.conn.handle(), kInsertSql, -1, &stmt, nullptr);
        std::uint64_t n = 0;
        for (int day = 0; day < kDays; ++day) {
            const int blocks = day == kMeasuredDay ? kBlocksOnMeasuredDay : kBlocksOnOtherDays;
            const auto spacing = std::chrono::nanoseconds(std::chrono::hours(24)) / blocks;
            const Instant day_start = first + std::chrono::hours(24 * day);
            for (int i = 0; i < blocks; ++i, ++n) {
                const Instant start = day_start + spacing * i + std::chrono::milliseconds(n % 1000);
                const Instant end = start + spacing - 1s;
                const std::string id = new_uuid_v4_text();
                const std::string title = encrypt_title(cipher, kTitle + " " + std::to_string(n));
                insert_row(s.conn.handle(), stmt, id, title, format_time(start), format_time(end),
                           whole_seconds_between(start, end));
            }
        }
        sqlite3_finalize(stmt);
        if (!s.conn.exec("COMMIT")) throw std::runtime_error("commit");
        s.rows = static_cast<std::int64_t>(n);
        return s;
    }();
    return store;
}

void BM_BlocksBetween(benchmark::State& state) {
    YearStore& s = year_store();
    const bool with_titles = state.range(0) != 0;
    std::size_t returned = 0;
    const long faults_before = minor_faults();
    for (auto _ : state) {
        auto blocks = blocks_between(s.conn, s.day_start, s.day_end, with_titles);
        if (!blocks) state.SkipWithError(blocks.error().c_str());
        returned = blocks->size();
        benchmark::DoNotOptimize(blocks->data());
    }
    state.counters["page_faults"] = benchmark::Counter(static_cast<double>(minor_faults() - faults_before),
                                                       benchmark::Counter::kAvgIterations);
    state.counters["blocks"] = static_cast<double>(returned);
    state.counters["rows_in_store"] = static_cast<double>(s.rows);
}
BENCHMARK(BM_BlocksBetween)->ArgName("titles")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// The same range query prepared, bound, stepped over every row (each column
// looked at, nothing copied) and finalised directly.
void BM_RawRangeScan(benchmark::State& state) {
    YearStore& s = year_store();
    const std::string end_text = format_time(s.day_end);
    const std::string start_text = format_time(s.day_start);
    const std::string look_back_text = format_time(s.day_start - std::chrono::hours(state.range(0)));
    std::size_t returned = 0;
    for (auto _ : state) {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(s.conn.handle(), kRangeSql, -1, &stmt, nullptr);
        sqlite3_bind_text(stmt, 1, end_text.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(stmt, 2, start_text.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(stmt, 3, look_back_text.c_str(), -1, SQLITE_TRANSIENT);
        std::size_t rows = 0;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            for (int c = 0; c < 9; ++c) benchmark::DoNotOptimize(sqlite3_column_text(stmt, c));
            ++rows;
        }
        sqlite3_finalize(stmt);
        returned = rows;
    }
    state.counters["blocks"] = static_cast<double>(returned);
}
BENCHMARK(BM_RawRangeScan)->ArgName("look_back_hours")->Arg(26)->Arg(0)->Unit(benchmark::kMillisecond);

// One upload page in the store: the 2,000 oldest unsynced blocks of a backlog
// listed with their titles decrypted, then marked synced in one call. Each
// iteration takes the next page, as a sync run does.
void BM_UnsyncedPageListAndMark(benchmark::State& state) {
    const TitleCipher& cipher = bench_cipher();
    Store conn = open_fresh("backlog.db");
    constexpr int kBacklog = 100'000;
    if (!conn.exec("BEGIN")) throw std::runtime_error("begin");
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(conn.handle(), kInsertSql, -1, &stmt, nullptr);
    const Instant first = *parse_time("2025-01-01T00:00:00+00:00");
    for (int n = 0; n < kBacklog; ++n) {
        const Instant start = first + std::chrono::minutes(n);
        const std::string id = id_for(static_cast<std::uint64_t>(n));
        const std::string title = encrypt_title(cipher, kTitle + " " + std::to_string(n));
        insert_row(conn.handle(), stmt, id, title, format_time(start), format_time(start + 50s), 50);
    }
    sqlite3_finalize(stmt);
    if (!conn.exec("COMMIT")) throw std::runtime_error("commit");

    double list_seconds = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        auto page = select_unsynced_activity(conn, 2000);
        const auto t1 = std::chrono::steady_clock::now();
        if (!page || page->size() != 2000) {
            state.SkipWithError("the backlog ran out");
            break;
        }
        std::vector<std::string> ids;
        ids.reserve(page->size());
        for (auto& block : *page) ids.push_back(std::move(block.id));
        if (auto r = mark_activity_synced(conn, ids); !r) state.SkipWithError(r.error().c_str());
        list_seconds += std::chrono::duration<double>(t1 - t0).count();
    }
    state.counters["list_ms"] =
        benchmark::Counter(list_seconds * 1000, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_UnsyncedPageListAndMark)->Iterations(40)->Unit(benchmark::kMillisecond);

void BM_DecryptTitle(benchmark::State& state) {
    const TitleCipher& cipher = bench_cipher();
    const std::string stored = encrypt_title(cipher, kTitle);
    for (auto _ : state) benchmark::DoNotOptimize(decrypt_title(cipher, stored));
}
BENCHMARK(BM_DecryptTitle);

void BM_EncryptTitle(benchmark::State& state) {
    const TitleCipher& cipher = bench_cipher();
    for (auto _ : state) benchmark::DoNotOptimize(encrypt_title(cipher, kTitle));
}
BENCHMARK(BM_EncryptTitle);

}  // namespace

// Opening a store of 2,000,000 blocks whose titles are all encrypted already,
// with the title key (the normal start) and without it (no title step at all:
// the floor). Only the open is timed; closing checkpoints the log.
constexpr std::int64_t kBlocksAtOpen = 2'000'000;

const std::string& big_store_path() {
    static const std::string path = [] {
        const TitleCipher& cipher = bench_cipher();
        Store conn = open_fresh("big.db");
        const std::string stored_title = encrypt_title(cipher, kTitle);
        const Instant first = *parse_time("2020-01-01T00:00:00+00:00");
        if (!conn.exec("BEGIN")) throw std::runtime_error("begin");
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(conn.handle(), kInsertSql, -1, &stmt, nullptr);
        for (std::int64_t n = 0; n < kBlocksAtOpen; ++n) {
            const Instant start = first + std::chrono::seconds(n * 30);
            const std::string id = id_for(static_cast<std::uint64_t>(n));
            const std::string start_text = format_time(start);
            const std::string end_text = format_time(start + 29s);
            insert_row(conn.handle(), stmt, id, stored_title, start_text, end_text, 29);
        }
        sqlite3_finalize(stmt);
        if (!conn.exec("COMMIT")) throw std::runtime_error("commit");
        return (bench_dir().path / "big.db").string();
    }();
    return path;
}

void BM_OpenStore(benchmark::State& state) {
    const bool with_key = state.range(0) != 0;
    const std::string& path = big_store_path();
    const TitleCipher cipher = with_key ? bench_cipher() : TitleCipher::disabled();
    {  // the first open after the file was made may add what the schema lacks
        auto warm = open_store(path, cipher);
        if (!warm) state.SkipWithError(warm.error().c_str());
    }
    for (auto _ : state) {
        auto conn = open_store(path, cipher);
        if (!conn) state.SkipWithError(conn.error().c_str());
        state.PauseTiming();
        conn = Store();
        state.ResumeTiming();
    }
    state.counters["rows_in_store"] = static_cast<double>(kBlocksAtOpen);
}
BENCHMARK(BM_OpenStore)->ArgName("key")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

namespace {

// A key that arrives while the program runs (the keyring opened late): the
// titles written plain meanwhile are encrypted in passes of `batch` rows a
// table, each under its own hold of the store's lock. Beside the whole time,
// the longest a writer (the tracker, a command) waited for the lock meanwhile,
// measured by a thread that takes the lock every millisecond; one pass over
// every row at once (batch 0 stands for all of them) is the comparison.
constexpr std::int64_t kPlainTitles = 20'000;

void BM_AdoptTitleCipher(benchmark::State& state) {
    const auto batch = state.range(0) == 0 ? static_cast<std::size_t>(kPlainTitles) : static_cast<std::size_t>(state.range(0));
    const TitleCipher& cipher = bench_cipher();
    Db db(open_fresh("adopt.db"));
    {
        auto lock = db.lock();
        const Instant first = *parse_time("2026-01-01T00:00:00+00:00");
        if (!lock->exec("BEGIN")) throw std::runtime_error("begin");
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(lock->handle(), kInsertSql, -1, &stmt, nullptr);
        for (std::int64_t n = 0; n < kPlainTitles; ++n) {
            const Instant start = first + std::chrono::seconds(n * 30);
            insert_row(lock->handle(), stmt, id_for(static_cast<std::uint64_t>(n)), kTitle, format_time(start),
                       format_time(start + 29s), 29);
        }
        sqlite3_finalize(stmt);
        if (!lock->exec("COMMIT")) throw std::runtime_error("commit");
    }
    double longest_wait_ms = 0;
    for (auto _ : state) {
        state.PauseTiming();
        {
            auto lock = db.lock();
            lock->set_cipher(TitleCipher::disabled());
            if (!lock->exec(std::string("UPDATE activity_blocks SET window_title = '") + kTitle + "'"))
                throw std::runtime_error("reset");
        }
        std::atomic<bool> done{false};
        std::atomic<double> waited{0};
        std::thread writer([&] {
            while (!done.load()) {
                const auto asked = std::chrono::steady_clock::now();
                { auto lock = db.lock(); }
                const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count();
                if (ms > waited.load()) waited.store(ms);
                std::this_thread::sleep_for(1ms);
            }
        });
        state.ResumeTiming();
        auto adopted = adopt_title_cipher(db, cipher, batch);
        state.PauseTiming();
        done = true;
        writer.join();
        if (!adopted) state.SkipWithError(adopted.error().c_str());
        longest_wait_ms = std::max(longest_wait_ms, waited.load());
        state.ResumeTiming();
    }
    state.counters["plain_titles"] = static_cast<double>(kPlainTitles);
    state.counters["longest_lock_wait_ms"] = longest_wait_ms;
}
BENCHMARK(BM_AdoptTitleCipher)->ArgName("batch")->Arg(50)->Arg(200)->Arg(0)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
