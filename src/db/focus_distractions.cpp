#include "db/focus_distractions.h"

#include <string>
#include <utility>

#include "db/record_rows.h"
#include "db/title_cipher.h"
#include "support/uuid.h"

namespace kelvara {

namespace {

Result<FocusDistraction> distraction_from_row(const Statement& row, const TitleCipher& cipher) {
    FocusDistraction d;
    if (auto r = row.read_columns(0, d.id, d.session_id, d.app_name, d.window_title, d.rule_type, d.match_value,
                                  d.noticed_at);
        !r)
        return forward_error(std::move(r));
    d.window_title = title_from_store(cipher, d.window_title);
    return d;
}

}  // namespace

Result<std::int64_t> record_distraction(Store& conn, std::string_view session_id, std::string_view app_name,
                                        std::string_view window_title, std::string_view rule_type,
                                        std::string_view match_value, Instant noticed_at) {
    auto tx = Transaction::begin(conn);
    if (!tx) return forward_error(std::move(tx));
    const std::string id = new_uuid_v4_text();
    const std::string stored_title = title_to_store(conn.cipher(), window_title);
    const std::string noticed_text = format_time(noticed_at);
    if (auto r = conn.execute("INSERT INTO focus_distractions\n"
                              "(id, session_id, app_name, window_title, rule_type, match_value, noticed_at)\n"
                              "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                              id, session_id, app_name, stored_title, rule_type, match_value, noticed_text);
        !r)
        return forward_error(std::move(r));
    if (auto r = conn.execute("UPDATE focus_sessions SET distraction_count = distraction_count + 1 WHERE id = ?1",
                              session_id);
        !r)
        return forward_error(std::move(r));
    std::int64_t count = 0;
    {
        auto stmt = conn.prepare("SELECT distraction_count FROM focus_sessions WHERE id = ?1");
        if (!stmt) return forward_error(std::move(stmt));
        if (auto r = stmt->bind(1, session_id); !r) return forward_error(std::move(r));
        auto row = stmt->step();
        if (!row) return forward_error(std::move(row));
        // Rolled back with the distraction row: no evidence without its session.
        if (!*row) return unexpected("Query returned no rows");
        auto value = stmt->int64(0);
        if (!value) return forward_error(std::move(value));
        count = *value;
    }
    if (auto r = tx->commit(); !r) return forward_error(std::move(r));
    return count;
}

Result<std::vector<FocusDistraction>> list_focus_distractions_in_store(Store& conn,
                                                                       std::string_view session_id,
                                                                       std::optional<std::int64_t> limit) {
    auto stmt = conn.prepare(
        "SELECT id, session_id, app_name, window_title, rule_type, match_value, noticed_at FROM focus_distractions "
        "WHERE session_id = ?1 ORDER BY noticed_at DESC LIMIT ?2");
    if (!stmt) return forward_error(std::move(stmt));
    if (auto r = stmt->bind_all(session_id, limit.value_or(kFocusDistractionsDefaultLimit)); !r)
        return forward_error(std::move(r));
    const TitleCipher& cipher = conn.cipher();
    return record_rows::read_all(*stmt, [&cipher](const Statement& row) { return distraction_from_row(row, cipher); });
}

void hide_distraction_titles(std::vector<FocusDistraction>& distractions) {
    for (FocusDistraction& d : distractions) d.window_title.clear();
}

FocusState join_focus_state(std::optional<FocusSession> running, std::optional<FocusWarning> last_warning,
                            bool monitor_running) {
    FocusState state;
    if (running) {
        if (last_warning && last_warning->session_id == running->id) state.warning = std::move(last_warning);
        state.watching = monitor_running;
        state.session = std::move(running);
    }
    return state;
}

}  // namespace kelvara
