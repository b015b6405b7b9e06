#include "db/focus_blocklist.h"

#include "db/app_meta.h"
#include "db/focus_sessions.h"

namespace kelvara {

std::vector<FocusRule> get_focus_blocklist_in_store(Connection& conn) {
    auto text = app_meta_get(conn, kFocusBlocklistKey);
    if (!text || !*text) return {};
    return parse_stored_blocklist(**text);
}

Result<void> save_focus_blocklist_in_store(Connection& conn, const std::vector<FocusRule>& rules) {
    auto text = stored_blocklist_text(rules);
    if (!text) return forward_error(std::move(text));
    return app_meta_put(conn, kFocusBlocklistKey, *text);
}

}  // namespace kelvara
