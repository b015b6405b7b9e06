#pragma once
// The saved default focus blocklist: one app_meta row "focus_blocklist" holding
// the compact JSON text of its rules. Both functions take a connection the
// caller has already locked (Db); the commands get_focus_blocklist_cmd and
// save_focus_blocklist_cmd lock Db around them and do nothing else.
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "records/records.h"
#include "support/result.h"

namespace kelvara {

inline constexpr std::string_view kFocusBlocklistKey = "focus_blocklist";

// The saved rules in their order. Never fails: no row, a failed read and a
// damaged text all read as the empty list (the next save overwrites it).
std::vector<FocusRule> get_focus_blocklist_in_store(Connection& conn);

// Replaces the saved list with these rules exactly as given (nothing is
// validated, trimmed or dropped). On failure the previous value stays; a list
// too long to be read back is refused (stored_blocklist_text).
Result<void> save_focus_blocklist_in_store(Connection& conn, const std::vector<FocusRule>& rules);

}  // namespace kelvara
