#include "db/projects.h"

#include <utility>

#include "db/record_rows.h"

namespace kelvara {

namespace {

Result<Project> project_from_row(const Statement& row) {
    Project p;
    auto id = row.text(0);
    if (!id) return forward_error(std::move(id));
    p.id = std::move(*id);
    auto name = row.text(1);
    if (!name) return forward_error(std::move(name));
    p.name = std::move(*name);
    auto color = row.optional_text(2);
    if (!color) return forward_error(std::move(color));
    p.color = std::move(*color);
    auto archived = row.int64(3);
    if (!archived) return forward_error(std::move(archived));
    p.archived = *archived != 0;
    auto created = row.optional_text(4);
    if (!created) return forward_error(std::move(created));
    p.created_at = std::move(*created);
    return p;
}

}  // namespace

Result<std::vector<Project>> get_projects_in_store(Connection& conn) {
    auto stmt = conn.prepare(
        "SELECT id, name, color, archived, created_at FROM projects WHERE archived = 0 ORDER BY name ASC");
    if (!stmt) return forward_error(std::move(stmt));
    return record_rows::read_all(*stmt, project_from_row);
}

Result<std::int64_t> replace_projects_cache_in_store(Connection& conn, const std::vector<Project>& projects) {
    auto tx = Transaction::begin(conn);
    if (!tx) return forward_error(std::move(tx));
    if (auto r = conn.execute("DELETE FROM projects"); !r) return forward_error(std::move(r));
    for (const Project& p : projects) {
        auto stmt = conn.prepare(
            "INSERT OR REPLACE INTO projects (id, name, color, archived, created_at)\n"
            "VALUES (?1, ?2, ?3, ?4, ?5)");
        if (!stmt) return forward_error(std::move(stmt));
        Result<void> r = stmt->bind(1, std::string_view(p.id));
        if (r) r = stmt->bind(2, std::string_view(p.name));
        if (r) r = stmt->bind(3, p.color);
        if (r) r = stmt->bind(4, std::int64_t{p.archived ? 1 : 0});
        if (r) r = stmt->bind(5, p.created_at);
        if (r) r = stmt->run();
        if (!r) return forward_error(std::move(r));
    }
    if (auto r = tx->commit(); !r) return forward_error(std::move(r));
    return static_cast<std::int64_t>(projects.size());
}

}  // namespace kelvara
