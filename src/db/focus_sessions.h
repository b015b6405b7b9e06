#pragma once
// Focus sessions: rows of focus_sessions. A session without an end is the
// running one; the partial unique index on user_scope lets at most one run,
// whoever writes. Every function takes a connection the caller has already
// locked (Db) and returns SQLite's message text on failure unless a fixed text
// is named.
//
// The command bodies (start_focus, stop_focus, list_focus_sessions,
// list_unsynced_focus_sessions_cmd, mark_focus_sessions_synced_cmd) lock Db
// around the *_in_store call of the same name and nothing else, except as noted.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "records/records.h"
#include "support/result.h"
#include "support/time_text.h"

namespace kelvara {

inline constexpr std::string_view FOCUS_SESSION_COLUMNS =
    "id, started_at, ended_at, planned_minutes, blocklist, outcome, distraction_count, device_id, created_at, "
    "synced";

inline constexpr std::int64_t kFocusSessionsDefaultLimit = 10;
inline constexpr std::int64_t kUnsyncedFocusSessionsDefaultLimit = 100;

inline constexpr std::string_view kInvalidFocusSessionId = "invalid focus session id";
inline constexpr std::string_view kFocusAlreadyRunning = "FOCUS_ALREADY_RUNNING";
inline constexpr std::string_view kNoRunningFocus = "NO_RUNNING_FOCUS";
inline constexpr std::string_view kFocusSessionVanished = "the focus session vanished after starting";

// The page's id in one of the four UUID text forms, as the hyphenated lower-case
// text that is stored and returned; "invalid focus session id" otherwise. Pure:
// the command calls it before it locks anything.
Result<std::string> parse_focus_session_id(std::string_view id);

// start_focus while Db is held. session_id is parse_focus_session_id's answer;
// blocklist the given rules (the empty list when none was given), kept as the
// session's own copy; start is the clock read after locking and created a
// second reading. Planned minutes of 0 or less are stored as NULL; the device
// id is trimmed and NULL when blank. Inserts the running session and reads it
// back.
// Errors: stored_blocklist_text's for an over-long blocklist and
// "FOCUS_ALREADY_RUNNING" when another session runs (nothing written);
// SQLite's unique-constraint message when the id is already taken; "the focus
// session vanished after starting" when the read-back finds nothing (the row
// stays).
// On success only, the command releases Db, starts the focus monitor and
// refreshes the tray.
Result<FocusSession> start_focus_in_store(Connection& conn, std::string_view session_id,
                                          const std::vector<FocusRule>& blocklist,
                                          std::optional<std::int64_t> planned_minutes,
                                          const std::optional<std::string>& device_id, Instant start,
                                          Instant created);

// stop_focus while Db is held, now being the clock read after locking. In one
// transaction: finds the running session ("NO_RUNNING_FOCUS" when none) and
// ends it at now, or at its start when that lies after now, with the outcome
// trimmed (NULL when none or blank). Answers the session as read with ended_at,
// outcome and synced false set. On any failure nothing changes.
// On success only, the command releases Db, stops the focus monitor and
// refreshes the tray.
Result<FocusSession> stop_focus_in_store(Connection& conn, const std::optional<std::string>& outcome, Instant now);

// The running session, if any.
Result<std::optional<FocusSession>> running_focus_session(Connection& conn);

// Newest start first; limit 10 when none is given.
Result<std::vector<FocusSession>> list_focus_sessions_in_store(Connection& conn, std::optional<std::int64_t> limit);
// Unsynced sessions (the running one included), oldest start first; limit 100.
Result<std::vector<FocusSession>> list_unsynced_focus_sessions_in_store(Connection& conn,
                                                                        std::optional<std::int64_t> limit);
// All or nothing; only ended sessions are marked, unknown ids pass.
Result<void> mark_focus_sessions_synced_in_store(Connection& conn, const std::vector<std::string>& ids);

// One row of FOCUS_SESSION_COLUMNS.
Result<FocusSession> focus_session_from_row(const Statement& row);

// The text stored for a blocklist (a session's own copy or the saved default):
// its compact JSON. A text longer than the reader takes (kMaxJsonTextBytes)
// would be stored and then read back as the empty list, so it is refused:
// "the blocklist is too long: its text takes {n} bytes, at most {max} are kept".
Result<std::string> stored_blocklist_text(const std::vector<FocusRule>& blocklist);

// A stored blocklist text read back; anything but a JSON array of rules (with
// only white space around it) reads as the empty list. Never fails, never logs.
std::vector<FocusRule> parse_stored_blocklist(std::string_view text);

}  // namespace kelvara
