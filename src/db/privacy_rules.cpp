#include "db/privacy_rules.h"

#include "db/app_meta.h"
#include "db/record_rows.h"

namespace kelvara {

namespace {

Result<PrivacyRule> privacy_rule_from_row(const Statement& row) {
    PrivacyRule rule;
    if (auto r = row.read_columns(0, rule.id, rule.user_id, rule.rule_type, rule.match_value, rule.mode,
                                  rule.created_at);
        !r)
        return forward_error(std::move(r));
    return rule;
}

}  // namespace

Result<std::vector<PrivacyRule>> load_privacy_rules(Connection& conn) {
    auto stmt = conn.prepare(
        "SELECT id, user_id, rule_type, match_value, mode, created_at FROM privacy_rules "
        "ORDER BY created_at DESC, id ASC");
    if (!stmt) return forward_error(std::move(stmt));
    return record_rows::read_all(*stmt, privacy_rule_from_row);
}

Result<std::pair<std::string, std::int64_t>> replace_privacy_rules(Connection& conn,
                                                                   const std::vector<PrivacyRule>& rules,
                                                                   Instant now) {
    std::string refreshed_at = format_time(now);
    auto tx = Transaction::begin(conn);
    if (!tx) return forward_error(std::move(tx));
    if (auto r = conn.execute_elsewhere("DELETE FROM privacy_rules"); !r) return forward_error(std::move(r));
    for (const PrivacyRule& rule : rules) {
        if (auto r = conn.execute(
                "INSERT OR REPLACE INTO privacy_rules (id, user_id, rule_type, match_value, mode, created_at) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                rule.id, rule.user_id, rule.rule_type, rule.match_value, rule.mode, rule.created_at);
            !r)
            return forward_error(std::move(r));
    }
    if (auto r = app_meta_put(conn, kPrivacyRulesRefreshedAtKey, refreshed_at); !r)
        return forward_error(std::move(r));
    if (auto r = tx->commit(); !r) return forward_error(std::move(r));
    return std::pair<std::string, std::int64_t>(std::move(refreshed_at), static_cast<std::int64_t>(rules.size()));
}

Result<PrivacyStatus> privacy_status(Connection& conn) {
    PrivacyStatus status;
    {
        auto stmt = conn.prepare("SELECT COUNT(*) FROM privacy_rules");
        if (!stmt) return forward_error(std::move(stmt));
        auto row = stmt->step();
        if (!row) return forward_error(std::move(row));
        if (!*row) return unexpected("Query returned no rows");
        auto count = stmt->int64(0);
        if (!count) return forward_error(std::move(count));
        status.count = *count;
    }
    auto refreshed = app_meta_get(conn, kPrivacyRulesRefreshedAtKey);
    if (refreshed) status.refreshed_at = std::move(*refreshed);
    return status;
}

}  // namespace kelvara
