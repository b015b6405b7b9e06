#include "db/focus_sessions.h"

#include <exception>
#include <utility>

#include "records/json_forms.h"
#include "records/json_readers.h"
#include "db/record_rows.h"
#include "support/uuid.h"

namespace kelvara {

namespace {

std::string select_sessions(std::string_view tail) {
    std::string sql = "SELECT ";
    sql += FOCUS_SESSION_COLUMNS;
    sql += " FROM focus_sessions";
    sql += tail;
    return sql;
}

}  // namespace

Result<std::string> parse_focus_session_id(std::string_view id) {
    auto uuid = parse_uuid(id);
    if (!uuid) return unexpected(std::string(kInvalidFocusSessionId));
    return to_string(*uuid);
}

Result<std::string> stored_blocklist_text(const std::vector<FocusRule>& blocklist) {
    std::string text = write_focus_rules_json(blocklist);
    if (text.size() > kMaxJsonTextBytes)
        return unexpected("the blocklist is too long: its text takes " + std::to_string(text.size()) +
                          " bytes, at most " + std::to_string(kMaxJsonTextBytes) + " are kept");
    return text;
}

std::vector<FocusRule> parse_stored_blocklist(std::string_view text) {
    try {
        auto rules = read_focus_rules_text(text);
        if (rules) return std::move(*rules);
    } catch (const std::exception&) {
        // A damaged snapshot must never make the session unreadable.
    }
    return {};
}

Result<FocusSession> focus_session_from_row(const Statement& row) {
    FocusSession s;
    std::string blocklist;
    if (auto r = row.read_columns(0, s.id, s.started_at, s.ended_at, s.planned_minutes, blocklist, s.outcome,
                                  s.distraction_count, s.device_id, s.created_at, s.synced);
        !r)
        return forward_error(std::move(r));
    s.blocklist = parse_stored_blocklist(blocklist);
    return s;
}

Result<std::optional<FocusSession>> running_focus_session(Connection& conn) {
    return record_rows::read_first(conn, select_sessions(" WHERE ended_at IS NULL LIMIT 1"), focus_session_from_row);
}

Result<FocusSession> start_focus_in_store(Connection& conn, std::string_view session_id,
                                          const std::vector<FocusRule>& blocklist,
                                          std::optional<std::int64_t> planned_minutes,
                                          const std::optional<std::string>& device_id, Instant start,
                                          Instant created) {
    const std::string start_text = format_time(start);
    auto blocklist_text = stored_blocklist_text(blocklist);
    if (!blocklist_text) return forward_error(std::move(blocklist_text));
    const std::optional<std::int64_t> planned =
        planned_minutes && *planned_minutes > 0 ? planned_minutes : std::nullopt;
    const std::optional<std::string> device = record_rows::trimmed_or_null(device_id);
    const std::string created_text = format_time(created);
    auto inserted = conn.execute(
        "INSERT INTO focus_sessions\n"
        "(id, started_at, ended_at, planned_minutes, blocklist, outcome,\n"
        "distraction_count, device_id, created_at, synced, user_scope)\n"
        "VALUES (?1, ?2, NULL, ?3, ?4, NULL, 0, ?5, ?6, 0, 'local')",
        session_id, start_text, planned, *blocklist_text, device, created_text);
    return record_rows::read_started(std::move(inserted), "focus_sessions.user_scope", kFocusAlreadyRunning,
                                     [&conn] { return running_focus_session(conn); }, kFocusSessionVanished);
}

Result<FocusSession> stop_focus_in_store(Connection& conn, const std::optional<std::string>& outcome, Instant now) {
    auto tx = Transaction::begin(conn);
    if (!tx) return forward_error(std::move(tx));
    auto running = running_focus_session(conn);
    if (!running) return forward_error(std::move(running));
    if (!*running) return unexpected(std::string(kNoRunningFocus));
    FocusSession session = std::move(**running);
    std::string end = record_rows::end_time_text(session.started_at, now);
    std::optional<std::string> trimmed_outcome = record_rows::trimmed_or_null(outcome);
    if (auto r = conn.execute("UPDATE focus_sessions SET ended_at = ?2, outcome = ?3, synced = 0 WHERE id = ?1",
                              session.id, end, trimmed_outcome);
        !r)
        return forward_error(std::move(r));
    if (auto r = tx->commit(); !r) return forward_error(std::move(r));
    session.ended_at = std::move(end);
    session.outcome = std::move(trimmed_outcome);
    session.synced = false;
    return session;
}

Result<std::vector<FocusSession>> list_focus_sessions_in_store(Connection& conn, std::optional<std::int64_t> limit) {
    return record_rows::list_with_limit(conn, select_sessions(" ORDER BY started_at DESC LIMIT ?1"),
                                        limit.value_or(kFocusSessionsDefaultLimit), focus_session_from_row);
}

Result<std::vector<FocusSession>> list_unsynced_focus_sessions_in_store(Connection& conn,
                                                                        std::optional<std::int64_t> limit) {
    return record_rows::list_with_limit(conn,
                                        select_sessions(" WHERE synced = 0 ORDER BY started_at ASC LIMIT ?1"),
                                        limit.value_or(kUnsyncedFocusSessionsDefaultLimit), focus_session_from_row);
}

Result<void> mark_focus_sessions_synced_in_store(Connection& conn, const std::vector<std::string>& ids) {
    return record_rows::run_for_each_id(
        conn, "UPDATE focus_sessions SET synced = 1 WHERE id = ?1 AND ended_at IS NOT NULL", ids);
}

}  // namespace kelvara
