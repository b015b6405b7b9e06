#include "db/record_rows.h"

#include "support/unicode.h"
#include "support/uuid.h"

namespace kelvara::record_rows {

Result<void> run_for_each_id(Connection& conn, std::string_view sql, const std::vector<std::string>& ids) {
    auto tx = Transaction::begin(conn);
    if (!tx) return forward_error(std::move(tx));
    for (const std::string& id : ids) {
        auto stmt = conn.prepare(sql);
        if (!stmt) return forward_error(std::move(stmt));
        if (auto r = stmt->bind(1, std::string_view(id)); !r) return r;
        if (auto r = stmt->run(); !r) return r;
    }
    return tx->commit();
}

std::string select_from(const RunningTable& table, std::string_view tail) {
    std::string sql = "SELECT ";
    sql += table.columns;
    sql += " FROM ";
    sql += table.name;
    sql += tail;
    return sql;
}

Result<void> mark_ended_synced(Connection& conn, const RunningTable& table, const std::vector<std::string>& ids) {
    return run_for_each_id(conn,
                           "UPDATE " + std::string(table.name) + " SET synced = 1 WHERE id = ?1 AND " +
                               std::string(table.end) + " IS NOT NULL",
                           ids);
}

Result<std::string> parse_record_id(std::string_view id, std::string_view invalid) {
    auto uuid = parse_uuid(id);
    if (!uuid) return unexpected(std::string(invalid));
    return to_string(*uuid);
}

std::optional<std::string> trimmed_or_null(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string_view trimmed = trim_unicode(*text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::string end_time_text(std::string_view started_text, Instant now) {
    auto started = parse_time(started_text);
    if (started && *started > now) return format_time(*started);
    return format_time(now);
}

}  // namespace kelvara::record_rows
