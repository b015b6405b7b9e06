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
    auto id = row.text(0);
    if (!id) return forward_error(std::move(id));
    s.id = std::move(*id);
    auto started = row.text(1);
    if (!started) return forward_error(std::move(started));
    s.started_at = std::move(*started);
    auto ended = row.optional_text(2);
    if (!ended) return forward_error(std::move(ended));
    s.ended_at = std::move(*ended);
    auto planned = row.optional_int64(3);
    if (!planned) return forward_error(std::move(planned));
    s.planned_minutes = *planned;
    auto blocklist = row.text(4);
    if (!blocklist) return forward_error(std::move(blocklist));
    s.blocklist = parse_stored_blocklist(*blocklist);
    auto outcome = row.optional_text(5);
    if (!outcome) return forward_error(std::move(outcome));
    s.outcome = std::move(*outcome);
    auto count = row.int64(6);
    if (!count) return forward_error(std::move(count));
    s.distraction_count = *count;
    auto device = row.optional_text(7);
    if (!device) return forward_error(std::move(device));
    s.device_id = std::move(*device);
    auto created = row.text(8);
    if (!created) return forward_error(std::move(created));
    s.created_at = std::move(*created);
    auto synced = row.int64(9);
    if (!synced) return forward_error(std::move(synced));
    s.synced = *synced != 0;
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
    {
        auto stmt = conn.prepare(
            "INSERT INTO focus_sessions\n"
            "(id, started_at, ended_at, planned_minutes, blocklist, outcome,\n"
            "distraction_count, device_id, created_at, synced, user_scope)\n"
            "VALUES (?1, ?2, NULL, ?3, ?4, NULL, 0, ?5, ?6, 0, 'local')");
        if (!stmt) return forward_error(std::move(stmt));
        Result<void> r = stmt->bind(1, session_id);
        if (r) r = stmt->bind(2, std::string_view(start_text));
        if (r) r = stmt->bind(3, planned);
        if (r) r = stmt->bind(4, std::string_view(*blocklist_text));
        if (r) r = stmt->bind(5, device);
        if (r) r = stmt->bind(6, std::string_view(created_text));
        if (r) {
            r = stmt->run();
            // The one-running index names its column; a reused id names focus_sessions.id.
            if (!r && r.error().kind() == ErrorKind::Constraint &&
                r.error().find("focus_sessions.user_scope") != std::string::npos)
                return unexpected(std::string(kFocusAlreadyRunning));
        }
        if (!r) return forward_error(std::move(r));
    }
    auto running = running_focus_session(conn);
    if (!running) return forward_error(std::move(running));
    if (!*running) return unexpected(std::string(kFocusSessionVanished));
    return std::move(**running);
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
    {
        auto stmt = conn.prepare("UPDATE focus_sessions SET ended_at = ?2, outcome = ?3, synced = 0 WHERE id = ?1");
        if (!stmt) return forward_error(std::move(stmt));
        Result<void> r = stmt->bind(1, std::string_view(session.id));
        if (r) r = stmt->bind(2, std::string_view(end));
        if (r) r = stmt->bind(3, trimmed_outcome);
        if (r) r = stmt->run();
        if (!r) return forward_error(std::move(r));
    }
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
