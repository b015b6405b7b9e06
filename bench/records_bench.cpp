// The record reads that run on every focus-monitor tick, tray refresh and page
// poll, and the writes the monitor makes, over a store holding years of rows.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "db/focus_distractions.h"
#include "db/focus_sessions.h"
#include "db/store.h"
#include "db/time_entries.h"
#include "db/title_cipher.h"
#include "support/uuid.h"

namespace kelvara {
namespace {

constexpr int kRows = 20000;  // roughly ten years of daily sessions and timers, twice over

// A store filled once and then shared by the benchmarks here. It holds finished, synced rows in
// bulk, then one focus session and one timer started after them.
struct BenchStore {
    std::filesystem::path dir;
    Store conn;

    BenchStore() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kelvara-bench.XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        dir = pattern;
        // The key goes straight to open_store, so the cipher kept for the whole process is left
        // alone.
        auto key = TitleCipher::from_hex_key(std::string(64, '7'));
        auto opened = open_store((dir / "activity.db").string(), *key);
        if (!opened) throw std::runtime_error(opened.error());
        conn = std::move(*opened);
        // One transaction for all 40,000 inserts; otherwise each would commit on its own and the
        // setup would take far longer.
        if (!conn.exec("BEGIN")) throw std::runtime_error("begin");
        const Instant base = *parse_time("2016-01-01T08:00:00Z");
        for (int i = 0; i < kRows; ++i) {
            // Rows are 4 hours apart, six a day, so 20,000 of them run from January 2016 to
            // February 2025, all earlier than the session and timer started below.
            const std::string t = format_time(base + std::chrono::hours(4) * i);
            // One list of values serves both tables, as their columns are named in the same order:
            // id, start, end, creation, synced. Start and end are equal, so each row is a finished
            // one, and the 1 marks it as synced.
            const std::string sql_values = "('" + new_uuid_v4_text() + "', '" + t + "', '" + t + "', '" + t + "', 1)";
            (void)conn.exec("INSERT INTO focus_sessions (id, started_at, ended_at, created_at, synced) VALUES " +
                            sql_values);
            (void)conn.exec("INSERT INTO time_entries (id, start_time, end_time, created_at, synced) VALUES " +
                            sql_values);
        }
        if (!conn.exec("COMMIT")) throw std::runtime_error("commit");
        const Instant now = *parse_time("2026-01-01T08:00:00Z");
        auto started = start_focus_in_store(conn, new_uuid_v4_text(), {{"domain", "youtube.com"}, {"app", "Slack"}},
                                            25, std::nullopt, now, now);
        if (!started) throw std::runtime_error(started.error());
        // BM_RecordDistraction needs the id of the running session.
        session_id = started->id;
        (void)start_timer_in_store(conn, new_uuid_v4_text(), std::nullopt, std::nullopt, now, now);
    }
    // Members are destroyed only after this body has run, so the connection is replaced by an
    // empty one first; that closes the database before its files are removed.
    ~BenchStore() {
        conn = Store();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string session_id;
};

BenchStore& store() {
    static BenchStore s;
    return s;
}

// One read a time: the running record, or a list at its default limit.
template <auto Read>
void BM_Read(benchmark::State& state) {
    // Taken before the loop, so filling the store on first use is not timed.
    auto& s = store();
    for (auto _ : state) {
        // Chosen at compile time by what the function accepts: one that can be called with the
        // store alone is, and one that needs a second argument gets nullopt for its limit.
        if constexpr (std::is_invocable_v<decltype(Read), Store&>) {
            benchmark::DoNotOptimize(Read(s.conn));
        } else {
            benchmark::DoNotOptimize(Read(s.conn, std::nullopt));
        }
    }
}
BENCHMARK_TEMPLATE(BM_Read, running_focus_session)->Name("BM_RunningFocusSession");
BENCHMARK_TEMPLATE(BM_Read, running_timer)->Name("BM_RunningTimer");
BENCHMARK_TEMPLATE(BM_Read, list_focus_sessions_in_store)->Name("BM_ListFocusSessionsNewestTen");
BENCHMARK_TEMPLATE(BM_Read, list_time_entries_in_store)->Name("BM_ListTimeEntriesNewestTwenty");

// The newest ten sessions' rows stepped through directly (prepare, step, look at
// each column, finalise): the floor of the two lists above.
void BM_RawNewestTenFocusSessions(benchmark::State& state) {
    auto& s = store();
    const std::string sql =
        "SELECT " + std::string(FOCUS_SESSION_COLUMNS) + " FROM focus_sessions ORDER BY started_at DESC LIMIT 10";
    for (auto _ : state) {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(s.conn.handle(), sql.c_str(), -1, &stmt, nullptr);
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            // This 10 counts columns, while the LIMIT 10 in the query counts rows; a change to one
            // does not call for a change to the other. Reading as text also makes SQLite convert
            // the values stored as numbers.
            for (int c = 0; c < 10; ++c) benchmark::DoNotOptimize(sqlite3_column_text(stmt, c));
        }
        sqlite3_finalize(stmt);
    }
}
BENCHMARK(BM_RawNewestTenFocusSessions);

// The bulk rows are marked synced, so this times finding the few that are not among some 20,000.
BENCHMARK_TEMPLATE(BM_Read, list_unsynced_time_entries_in_store)->Name("BM_ListUnsyncedTimeEntries");

// This one writes to the shared store. It is registered last, so in the default order the reads
// above run before its rows exist.
void BM_RecordDistraction(benchmark::State& state) {
    auto& s = store();
    // One minute into the 25-minute session that started at 08:00. The time is fixed, so each
    // iteration records the same distraction again.
    const Instant t = *parse_time("2026-01-01T08:01:00Z");
    for (auto _ : state) {
        auto r = record_distraction(s.conn, s.session_id, "Firefox", "YouTube - a video title of ordinary length",
                                    "domain", "youtube.com", t);
        if (!r) state.SkipWithError(r.error().c_str());
    }
}
BENCHMARK(BM_RecordDistraction);

}  // namespace
}  // namespace kelvara
