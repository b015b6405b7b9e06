#pragma once
// The store's key-value table app_meta: single values that are not records.
// Every function takes a connection the caller has already locked (Db).
//
// Keys in use: "tracking_paused" (here), "focus_blocklist" (focus_blocklist.h),
// "privacy_rules_refreshed_at" (privacy_rules.h). A new store has none of them.
#include <optional>
#include <string>
#include <string_view>

#include "db/connection.h"
#include "support/result.h"

namespace kelvara {

inline constexpr std::string_view kTrackingPausedKey = "tracking_paused";

// The value, none when no row has the key, or SQLite's message.
Result<std::optional<std::string>> app_meta_get(Connection& conn, std::string_view key);
// Inserts or replaces the value.
Result<void> app_meta_put(Connection& conn, std::string_view key, std::string_view value);

// Writes "1" (paused) or "0". The stopping and starting commands ignore a
// failure: the tracker is switched all the same and the stored switch keeps its
// previous value. They stop or start the tracker and refresh the tray with Db
// released, since both take the lock themselves.
Result<void> set_tracking_paused(Connection& conn, bool paused);

// Whether tracking starts with the program: false only when "tracking_paused"
// is exactly "1". A missing row, any other value and any failure give true.
bool is_tracking_enabled(Connection& conn);

}  // namespace kelvara
