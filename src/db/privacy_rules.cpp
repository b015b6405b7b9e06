#include "db/privacy_rules.h"

#include "db/app_meta.h"

namespace kelvara {

namespace {

Result<PrivacyRule> privacy_rule_from_row(const Statement& row) {
    PrivacyRule rule;
    auto id = row.text(0);
    if (!id) return forward_error(std::move(id));
    rule.id = std::move(*id);
    auto user = row.optional_text(1);
    if (!user) return forward_error(std::move(user));
    rule.user_id = std::move(*user);
    auto type = row.text(2);
    if (!type) return forward_error(std::move(type));
    rule.rule_type = std::move(*type);
    auto value = row.text(3);
    if (!value) return forward_error(std::move(value));
    rule.match_value = std::move(*value);
    auto mode = row.text(4);
    if (!mode) return forward_error(std::move(mode));
    rule.mode = std::move(*mode);
    auto created = row.optional_text(5);
    if (!created) return forward_error(std::move(created));
    rule.created_at = std::move(*created);
    return rule;
}

}  // namespace

Result<std::vector<PrivacyRule>> load_privacy_rules(Connection& conn) {
    auto stmt = conn.prepare(
        "SELECT id, user_id, rule_type, match_value, mode, created_at FROM privacy_rules "
        "ORDER BY created_at DESC, id ASC");
    if (!stmt) return forward_error(std::move(stmt));
    std::vector<PrivacyRule> rules;
    for (;;) {
        auto row = stmt->step();
        if (!row) return forward_error(std::move(row));
        if (!*row) break;
        auto rule = privacy_rule_from_row(*stmt);
        if (!rule) return forward_error(std::move(rule));
        rules.push_back(std::move(*rule));
    }
    return rules;
}

Result<std::pair<std::string, std::int64_t>> replace_privacy_rules(Connection& conn,
                                                                   const std::vector<PrivacyRule>& rules,
                                                                   Instant now) {
    std::string refreshed_at = format_time(now);
    auto tx = Transaction::begin(conn);
    if (!tx) return forward_error(std::move(tx));
    if (auto r = conn.execute("DELETE FROM privacy_rules"); !r) return forward_error(std::move(r));
    for (const PrivacyRule& rule : rules) {
        auto stmt = conn.prepare(
            "INSERT OR REPLACE INTO privacy_rules (id, user_id, rule_type, match_value, mode, created_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
        if (!stmt) return forward_error(std::move(stmt));
        Result<void> r = stmt->bind(1, std::string_view(rule.id));
        if (r) r = stmt->bind(2, rule.user_id);
        if (r) r = stmt->bind(3, std::string_view(rule.rule_type));
        if (r) r = stmt->bind(4, std::string_view(rule.match_value));
        if (r) r = stmt->bind(5, std::string_view(rule.mode));
        if (r) r = stmt->bind(6, rule.created_at);
        if (r) r = stmt->run();
        if (!r) return forward_error(std::move(r));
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
