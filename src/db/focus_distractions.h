#pragma once
// Distractions noticed during a focus session (table focus_distractions), kept
// on this device only, and the focus state the Focus screen polls. Functions
// taking the store expect the caller to hold Db.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "db/store.h"
#include "records/records.h"
#include "support/result.h"
#include "support/time_text.h"

namespace kelvara {

inline constexpr std::int64_t kFocusDistractionsDefaultLimit = 20;

// In one transaction: inserts the distraction (a new random id; the title
// encrypted with the store's cipher, plain while it is disabled) and raises
// the session's distraction_count by one. Answers the new count; a session id
// without a row answers "Query returned no rows" and leaves nothing behind.
// Checks neither that the session runs nor its blocklist: the focus monitor has
// decided that under the same lock.
Result<std::int64_t> record_distraction(Store& conn, std::string_view session_id, std::string_view app_name,
                                        std::string_view window_title, std::string_view rule_type,
                                        std::string_view match_value, Instant noticed_at);

// list_focus_distractions_cmd while Db is held: the session's distractions
// (session id bound as given), newest first, limit 20 when none is given, with
// the titles decrypted. After releasing Db the command blanks the titles with
// hide_distraction_titles unless the debug switch is on.
Result<std::vector<FocusDistraction>> list_focus_distractions_in_store(Store& conn,
                                                                       std::string_view session_id,
                                                                       std::optional<std::int64_t> limit);

// Every window_title becomes the empty text; the other fields stay.
void hide_distraction_titles(std::vector<FocusDistraction>& distractions);

// get_focus_state's answer from its three readings: the running session (read
// under Db, released before the monitor is consulted), the monitor's last
// warning and its running flag. The warning is kept only when it belongs to the
// running session; watching is false when no session runs (the command need not
// read the flag then).
FocusState join_focus_state(std::optional<FocusSession> running, std::optional<FocusWarning> last_warning,
                            bool monitor_running);

}  // namespace kelvara
