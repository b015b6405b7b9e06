#include "db/app_meta.h"

#include <utility>

namespace kelvara {

Result<std::optional<std::string>> app_meta_get(Connection& conn, std::string_view key) {
    auto stmt = conn.prepare("SELECT value FROM app_meta WHERE key = ?1");
    if (!stmt) return forward_error(std::move(stmt));
    if (auto r = stmt->bind(1, key); !r) return forward_error(std::move(r));
    auto row = stmt->step();
    if (!row) return forward_error(std::move(row));
    if (!*row) return std::optional<std::string>{};
    auto value = stmt->text(0);
    if (!value) return forward_error(std::move(value));
    return std::optional<std::string>(std::move(*value));
}

Result<void> app_meta_put(Connection& conn, std::string_view key, std::string_view value) {
    auto stmt = conn.prepare("INSERT OR REPLACE INTO app_meta (key, value) VALUES (?1, ?2)");
    if (!stmt) return forward_error(std::move(stmt));
    if (auto r = stmt->bind(1, key); !r) return r;
    if (auto r = stmt->bind(2, value); !r) return r;
    return stmt->run();
}

Result<void> set_tracking_paused(Connection& conn, bool paused) {
    return app_meta_put(conn, kTrackingPausedKey, paused ? "1" : "0");
}

bool is_tracking_enabled(Connection& conn) {
    auto value = app_meta_get(conn, kTrackingPausedKey);
    return !(value && *value && **value == "1");
}

}  // namespace kelvara
