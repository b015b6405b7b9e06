#pragma once
// The local copy of the user's project list on the sync server (table projects),
// replaced whole by the page's project refresh and read by the Timer screen.
// Values are stored exactly as given. Both functions take a connection the
// caller has already locked (Db); the commands get_projects and
// replace_projects_cache lock Db around them and do nothing else.
#include <cstdint>
#include <vector>

#include "db/connection.h"
#include "records/records.h"
#include "support/result.h"

namespace kelvara {

// Projects not archived, by name in byte order (upper case before lower case).
Result<std::vector<Project>> get_projects_in_store(Connection& conn);

// All or nothing: the table then holds exactly the given list (a later project
// with an earlier one's id replaces it). Answers the number given, duplicates
// counted. On failure the previous cache stays whole.
Result<std::int64_t> replace_projects_cache_in_store(Connection& conn, const std::vector<Project>& projects);

}  // namespace kelvara
