#pragma once
// The rows of activity_blocks: finished stretches of one application window in
// front while the user was active. Every function here takes the store the
// caller has already locked (Db), writes and reads titles with the store's
// cipher, and returns SQLite's message text on failure.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/day_spans.h"
#include "db/store.h"
#include "records/records.h"
#include "support/result.h"
#include "support/time_text.h"

namespace kelvara {

// The column list of every read here; activity_block_from_row reads by position.
inline constexpr std::string_view ACTIVITY_COLUMNS =
    "id, app_name, window_title, process_name, start_time, end_time, duration_seconds, synced, excluded_at";

// Writes one finished block (title encrypted with the store's cipher).
// A block shorter than one whole second (or ending before it starts) is not
// written and the call succeeds. id must be a UUID in one of its standard text
// forms; it is stored hyphenated and lower case.
Result<void> insert_activity_block(Store& conn, std::string_view id, std::string_view app_name,
                                   std::string_view window_title, const std::optional<std::string>& process_name,
                                   Instant start, Instant end);

// Blocks overlapping [start, end), oldest first, whole (not clipped). Only blocks
// that began at most 26 hours before start are considered, so the query walks
// the start_time index. with_titles = false leaves window_title empty and skips
// decrypting it (the today summary needs no titles).
Result<std::vector<ActivityBlock>> blocks_between(Store& conn, Instant start, Instant end,
                                                  bool with_titles = true);

// The blocks blocks_between returns for [start, end), as spans, in no
// particular order; a row whose application, start or end is not text fails it
// with the words blocks_between would use. The range's own blocks come from an
// index that holds what is read here, so no row of the table (with its title)
// is read but those of the few blocks begun before start. The last range's
// answer is kept on the store and given again while nothing but our own
// inserts and markings wrote to the file since (an insert adds its block).
Result<DaySpans> day_spans_between(Store& conn, Instant start, Instant end);

// The values of the synced column. A refused block is one the server turned
// down on its own: it stays on this computer, out of the upload queue, and is
// neither uploaded nor private. Every query of the queue reads "synced = 0", so
// the queue's index, its kept length and their triggers leave it out as they
// stand, and files written before the value existed hold only 0 and 1.
inline constexpr std::int64_t kSyncedUploaded = 1;
inline constexpr std::int64_t kSyncedRefused = 2;

// Blocks neither synced nor excluded.
Result<std::int64_t> count_unsynced_blocks(Store& conn);

// Newest first; limit defaults to 50 and is bound unchanged (negative: all).
// Titles are decrypted; blanking them for the page is the command's business.
Result<std::vector<ActivityBlock>> select_recent_activity(Store& conn, std::optional<std::int64_t> limit);

// Unsynced, unexcluded blocks, oldest first; limit defaults to 200.
Result<std::vector<ActivityBlock>> select_unsynced_activity(Store& conn, std::optional<std::int64_t> limit);
// The same queue from its other end: newest first; limit defaults to 200.
Result<std::vector<ActivityBlock>> select_newest_unsynced_activity(Store& conn, std::optional<std::int64_t> limit);

// All or nothing per call. Ids that are missing, synced or excluded are passed over.
Result<void> mark_activity_synced(Store& conn, const std::vector<std::string>& ids);
Result<void> mark_activity_excluded(Store& conn, const std::vector<std::string>& ids, Instant now);
// Takes blocks the server refused out of the queue for good, without calling them private.
Result<void> mark_activity_refused(Store& conn, const std::vector<std::string>& ids);

// Reads one row of ACTIVITY_COLUMNS, decrypting the title with cipher. Text that is not
// valid UTF-8 is read with U+FFFD in place of the bad sequences, so no later
// consumer (the JSON writer, rule matching) ever meets ill-formed text.
Result<ActivityBlock> activity_block_from_row(const Statement& row, const TitleCipher& cipher);

// How names and titles appear in the log: "<redacted:{n} chars>" (Unicode
// scalar values after trimming) or "<empty>".
std::string redact_for_log(std::string_view text);

}  // namespace kelvara
