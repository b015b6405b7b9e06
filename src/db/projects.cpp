#include "db/projects.h"

#include <utility>

#include "db/record_rows.h"

namespace kelvara {

namespace {

Result<Project> project_from_row(const Statement& row) {
    Project p;
    if (auto r = row.read_columns(0, p.id, p.name, p.color, p.archived, p.created_at); !r)
        return forward_error(std::move(r));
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
    if (auto r = conn.execute_elsewhere("DELETE FROM projects"); !r) return forward_error(std::move(r));
    for (const Project& p : projects) {
        if (auto r = conn.execute("INSERT OR REPLACE INTO projects (id, name, color, archived, created_at)\n"
                                  "VALUES (?1, ?2, ?3, ?4, ?5)",
                                  p.id, p.name, p.color, p.archived, p.created_at);
            !r)
            return forward_error(std::move(r));
    }
    if (auto r = tx->commit(); !r) return forward_error(std::move(r));
    return static_cast<std::int64_t>(projects.size());
}

}  // namespace kelvara
