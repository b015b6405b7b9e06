#include "db/privacy_rules.h"

#include "db/app_meta.h"

namespace kelvara {

namespace {

Result<PrivacyRule> privacy_rule_from_row(const Statement& row) {
    PrivacyRule rule;
    auto id = row.text(0);
    if (!id) return unexpected(std::move(id).error());
    rule.id = std::move(*id);
    auto user = row.optional_text(1);
    if (!user) return unexpected(std::move(user).error());
    rule.user_id = std::move(*user);
    auto type = row.text(2);
    if (!type) return unexpected(std::move(type).error());
    rule.rule_type = std::move(*type);
    auto value = row.text(3);
    if (!value) return unexpected(std::move(value).error());
    rule.match_value = std::move(*value);
    auto mode = row.text(4);
    if (!mode) return unexpected(std::move(mode).error());
    rule.mode = std::move(*mode);
    auto created = row.optional_text(5);
    if (!created) return unexpected(std::move(created).error());
    rule.created_at = std::move(*created);
    return rule;
}

}  // namespace

Result<std::vector<PrivacyRule>> load_privacy_rules(Connection& conn) {
    auto stmt = conn.prepare(
        "SELECT id, user_id, rule_type, match_value, mode, created_at FROM privacy_rules "
        "ORDER BY created_at DESC, id ASC");
    if (!stmt) return unexpected(std::move(stmt).error());
    std::vector<PrivacyRule> rules;
    for (;;) {
        auto row = stmt->step();
        if (!row) return unexpected(std::move(row).error());
        if (!*row) break;
        auto rule = privacy_rule_from_row(*stmt);
        if (!rule) return unexpected(std::move(rule).error());
        rules.push_back(std::move(*rule));
    }
    return rules;
}

Result<std::pair<std::string, std::int64_t>> replace_privacy_rules(Connection& conn,
                                                                   const std::vector<PrivacyRule>& rules,
                                                                   Instant now) {
    std::string refreshed_at = format_time(now);
    auto tx = Transaction::begin(conn);
    if (!tx) return unexpected(std::move(tx).error());
    if (auto r = conn.execute("DELETE FROM privacy_rules"); !r) return unexpected(std::move(r).error());
    for (const PrivacyRule& rule : rules) {
        auto stmt = conn.prepare(
            "INSERT OR REPLACE INTO privacy_rules (id, user_id, rule_type, match_value, mode, created_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
        if (!stmt) return unexpected(std::move(stmt).error());
        Result<void> r = stmt->bind(1, std::string_view(rule.id));
        if (r) r = stmt->bind(2, rule.user_id);
        if (r) r = stmt->bind(3, std::string_view(rule.rule_type));
        if (r) r = stmt->bind(4, std::string_view(rule.match_value));
        if (r) r = stmt->bind(5, std::string_view(rule.mode));
        if (r) r = stmt->bind(6, rule.created_at);
        if (r) r = stmt->run();
        if (!r) return unexpected(std::move(r).error());
    }
    if (auto r = app_meta_put(conn, kPrivacyRulesRefreshedAtKey, refreshed_at); !r)
        return unexpected(std::move(r).error());
    if (auto r = tx->commit(); !r) return unexpected(std::move(r).error());
    return std::pair<std::string, std::int64_t>(std::move(refreshed_at), static_cast<std::int64_t>(rules.size()));
}

Result<PrivacyStatus> privacy_status(Connection& conn) {
    PrivacyStatus status;
    {
        auto stmt = conn.prepare("SELECT COUNT(*) FROM privacy_rules");
        if (!stmt) return unexpected(std::move(stmt).error());
        auto row = stmt->step();
        if (!row) return unexpected(std::move(row).error());
        if (!*row) return unexpected("Query returned no rows");
        auto count = stmt->int64(0);
        if (!count) return unexpected(std::move(count).error());
        status.count = *count;
    }
    auto refreshed = app_meta_get(conn, kPrivacyRulesRefreshedAtKey);
    if (refreshed) status.refreshed_at = std::move(*refreshed);
    return status;
}

}  // namespace kelvara
