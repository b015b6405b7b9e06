#include "db/focus_sessions.h"

#include <exception>
#include <utility>

#include "records/json_forms.h"
#include "records/json_readers.h"
#include "db/record_rows.h"

namespace kelvara {

namespace {

constexpr record_rows::RunningTable kSessions{"focus_sessions", FOCUS_SESSION_COLUMNS, "started_at", "ended_at"};

}  // namespace

Result<std::string> parse_focus_session_id(std::string_view id) {
    return record_rows::parse_record_id(id, kInvalidFocusSessionId);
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
    return record_rows::read_running(conn, kSessions, focus_session_from_row);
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
    return record_rows::read_started(std::move(inserted), kSessions, kFocusAlreadyRunning,
                                     [&conn] { return running_focus_session(conn); }, kFocusSessionVanished);
}

Result<FocusSession> stop_focus_in_store(Connection& conn, const std::optional<std::string>& outcome, Instant now) {
    const auto end_session = [&conn, &outcome, now](FocusSession& session) -> Result<void> {
        std::string end = record_rows::end_time_text(session.started_at, now);
        std::optional<std::string> trimmed_outcome = record_rows::trimmed_or_null(outcome);
        if (auto r = conn.execute("UPDATE focus_sessions SET ended_at = ?2, outcome = ?3, synced = 0 WHERE id = ?1",
                                  session.id, end, trimmed_outcome);
            !r)
            return r;
        session.ended_at = std::move(end);
        session.outcome = std::move(trimmed_outcome);
        session.synced = false;
        return {};
    };
    return record_rows::stop_running(conn, [&conn] { return running_focus_session(conn); }, kNoRunningFocus,
                                     end_session);
}

Result<std::vector<FocusSession>> list_focus_sessions_in_store(Connection& conn, std::optional<std::int64_t> limit) {
    return record_rows::list_newest(conn, kSessions, limit.value_or(kFocusSessionsDefaultLimit), focus_session_from_row);
}

Result<std::vector<FocusSession>> list_unsynced_focus_sessions_in_store(Connection& conn,
                                                                        std::optional<std::int64_t> limit) {
    return record_rows::list_unsynced(conn, kSessions, limit.value_or(kUnsyncedFocusSessionsDefaultLimit),
                                      focus_session_from_row);
}

Result<void> mark_focus_sessions_synced_in_store(Connection& conn, const std::vector<std::string>& ids) {
    return record_rows::mark_ended_synced(conn, kSessions, ids);
}

}  // namespace kelvara
