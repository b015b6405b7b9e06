#pragma once
// The stored privacy rules: the last list the server sent, replaced whole, and
// the time it was stored. Every function takes a connection the caller has
// already locked (Db); none writes to the log.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "db/connection.h"
#include "records/records.h"
#include "support/result.h"
#include "support/time_text.h"

namespace kelvara {

inline constexpr std::string_view kPrivacyRulesRefreshedAtKey = "privacy_rules_refreshed_at";

// Newest created_at first (text order), rules without one last, equal times by
// id. The body of get_privacy_rules, and what set-up loads into the cache.
Result<std::vector<PrivacyRule>> load_privacy_rules(Connection& conn);

// All or nothing: the table then holds exactly these rules (a later rule with an
// earlier one's id replaces it) and "privacy_rules_refreshed_at" holds now as a
// time text. Answers that text and the number of rules given, duplicates counted.
// On failure the earlier rules and time stay. The refresh replaces the in-memory
// cache only after this succeeded and Db is released.
Result<std::pair<std::string, std::int64_t>> replace_privacy_rules(Connection& conn,
                                                                   const std::vector<PrivacyRule>& rules,
                                                                   Instant now);

// The number of stored rules and the last refresh time; only the count can fail
// the call, an unreadable time reads as none. The body of get_privacy_status.
Result<PrivacyStatus> privacy_status(Connection& conn);

}  // namespace kelvara
