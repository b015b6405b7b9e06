#pragma once
// Small pieces shared by the record stores (timers, projects, focus sessions,
// distractions): first-row and whole-list reads, the all-or-nothing id marking, the end time
// of a stopped timer or session, and the trimmed optional texts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/connection.h"
#include "support/result.h"
#include "support/time_text.h"

namespace kelvara::record_rows {

// A table of records that run until they end (timers, focus sessions): its
// name, the columns a record is read from, and its start and end columns.
// These are fixed texts of this program, never input.
struct RunningTable {
    std::string_view name;
    std::string_view columns;
    std::string_view start;
    std::string_view end;
};

// "SELECT {columns} FROM {name}" followed by tail.
std::string select_from(const RunningTable& table, std::string_view tail);

// Runs sql with ?1 bound to each id in turn inside one transaction: all or
// nothing. The count of changed rows is not used.
Result<void> run_for_each_id(Connection& conn, std::string_view sql, const std::vector<std::string>& ids);

// The page's id of a new record in one of the four UUID text forms, as the
// hyphenated lower-case text that is stored and returned; `invalid` otherwise.
Result<std::string> parse_record_id(std::string_view id, std::string_view invalid);

// The text trimmed of Unicode white space; none when absent or nothing is left.
std::optional<std::string> trimmed_or_null(const std::optional<std::string>& text);

// The end of a timer or session that started at started_text: the start instant
// when it parses and lies after now (the clock was set back), else now. Always
// written in the store's UTC form, whatever offset the start was stored with.
std::string end_time_text(std::string_view started_text, Instant now);

// Reads every row of a prepared query with read_row; the first row that fails
// fails the call (no partial list).
template <class ReadRow>
auto read_all(Statement& stmt, ReadRow read_row)
    -> Result<std::vector<typename decltype(read_row(std::declval<const Statement&>()))::value_type>> {
    using T = typename decltype(read_row(std::declval<const Statement&>()))::value_type;
    std::vector<T> out;
    for (;;) {
        auto row = stmt.step();
        if (!row) return forward_error(std::move(row));
        if (!*row) return out;
        auto item = read_row(std::as_const(stmt));
        if (!item) return forward_error(std::move(item));
        out.push_back(std::move(*item));
    }
}

// Prepares sql (no parameters) and reads its first row with read_row; none
// when it has no row.
template <class ReadRow>
auto read_first(Connection& conn, std::string_view sql, ReadRow read_row)
    -> Result<std::optional<typename decltype(read_row(std::declval<const Statement&>()))::value_type>> {
    using T = typename decltype(read_row(std::declval<const Statement&>()))::value_type;
    auto stmt = conn.prepare(sql);
    if (!stmt) return forward_error(std::move(stmt));
    auto row = stmt->step();
    if (!row) return forward_error(std::move(row));
    if (!*row) return std::optional<T>{};
    auto item = read_row(std::as_const(*stmt));
    if (!item) return forward_error(std::move(item));
    return std::optional<T>(std::move(*item));
}

// The record of the table that runs (no end), if any.
template <class ReadRow>
auto read_running(Connection& conn, const RunningTable& table, ReadRow read_row) {
    return read_first(conn, select_from(table, " WHERE " + std::string(table.end) + " IS NULL LIMIT 1"), read_row);
}

// After the INSERT of a running record into the table (its outcome `inserted`),
// the record read back with read_running. The one-running index's unique
// constraint names its column ("{name}.user_scope"): that failure gives
// already_running, while a reused id names the id column and keeps SQLite's
// text. A read-back that finds nothing gives vanished.
template <class ReadRunning>
auto read_started(Result<void> inserted, const RunningTable& table, std::string_view already_running,
                  ReadRunning read_running, std::string_view vanished)
    -> Result<typename decltype(read_running())::value_type::value_type> {
    if (!inserted) {
        const std::string index_column = std::string(table.name) + ".user_scope";
        if (inserted.error().kind() == ErrorKind::Constraint && inserted.error().find(index_column) != std::string::npos)
            return unexpected(std::string(already_running));
        return forward_error(std::move(inserted));
    }
    auto running = read_running();
    if (!running) return forward_error(std::move(running));
    if (!*running) return unexpected(std::string(vanished));
    return std::move(**running);
}

// In one transaction: reads the running record with read_running (none gives
// no_running), ends it with end(record), which writes the end and sets it on
// the record, and commits. On any failure nothing changes.
template <class ReadRunning, class End>
auto stop_running(Connection& conn, ReadRunning read_running, std::string_view no_running, End end)
    -> Result<typename decltype(read_running())::value_type::value_type> {
    auto tx = Transaction::begin(conn);
    if (!tx) return forward_error(std::move(tx));
    auto running = read_running();
    if (!running) return forward_error(std::move(running));
    if (!*running) return unexpected(std::string(no_running));
    auto record = std::move(**running);
    if (auto r = end(record); !r) return forward_error(std::move(r));
    if (auto r = tx->commit(); !r) return forward_error(std::move(r));
    return record;
}

// Prepares sql, binds ?1 to limit (the default when none is given, bound
// unchanged: 0 lists nothing, a negative value everything) and reads every row.
template <class ReadRow>
auto list_with_limit(Connection& conn, std::string_view sql, std::int64_t limit, ReadRow read_row)
    -> decltype(read_all(std::declval<Statement&>(), read_row)) {
    auto stmt = conn.prepare(sql);
    if (!stmt) return forward_error(std::move(stmt));
    if (auto r = stmt->bind(1, limit); !r) return forward_error(std::move(r));
    return read_all(*stmt, read_row);
}

// The newest records first (by start), at most limit of them.
template <class ReadRow>
auto list_newest(Connection& conn, const RunningTable& table, std::int64_t limit, ReadRow read_row) {
    return list_with_limit(conn, select_from(table, " ORDER BY " + std::string(table.start) + " DESC LIMIT ?1"), limit,
                           read_row);
}

// The unsynced records (the running one included), oldest start first, at most limit of them.
template <class ReadRow>
auto list_unsynced(Connection& conn, const RunningTable& table, std::int64_t limit, ReadRow read_row) {
    return list_with_limit(
        conn, select_from(table, " WHERE synced = 0 ORDER BY " + std::string(table.start) + " ASC LIMIT ?1"), limit,
        read_row);
}

// Marks the ended records of these ids synced, all or nothing; the running one
// and unknown ids pass unchanged.
Result<void> mark_ended_synced(Connection& conn, const RunningTable& table, const std::vector<std::string>& ids);

}  // namespace kelvara::record_rows
