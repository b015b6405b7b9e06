#pragma once
// Strict readers of the records that come in as JSON: the page's command arguments
// (already parsed values), the stored focus blocklist and the server's rule list
// (texts). A record is accepted as an object (keys in any order, unknown keys
// skipped) or as an array of its field values in field order. Kinds are never
// converted; integers must be written without fraction or exponent and fit in 64
// bits. A refused input gives one error text and never a partial record.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/records.h"
#include "support/result.h"

namespace kelvara {

// Texts longer than this, or nested deeper than this, are refused before any
// record is read: the server's rule list comes from outside this program. A
// rule takes a few hundred bytes, so the bound leaves room for some ten
// thousand rules while keeping the value tree of a hostile text small.
inline constexpr std::size_t kMaxJsonTextBytes = 4u * 1024u * 1024u;
inline constexpr std::size_t kMaxJsonDepth = 128;

// ---- over parsed values (command arguments) ----

// Plain values: a string; true or false; an integer without fraction or exponent
// in the signed or unsigned 64-bit range; an array of strings.
Result<std::string> read_json_text(const nlohmann::json& value);
Result<bool> read_json_flag(const nlohmann::json& value);
Result<std::int64_t> read_json_i64(const nlohmann::json& value);
Result<std::uint64_t> read_json_u64(const nlohmann::json& value);
Result<std::vector<std::string>> read_json_text_list(const nlohmann::json& value);

Result<Project> read_project(const nlohmann::json& value);
Result<std::vector<Project>> read_project_list(const nlohmann::json& value);
Result<FocusRule> read_focus_rule(const nlohmann::json& value);
Result<std::vector<FocusRule>> read_focus_rule_list(const nlohmann::json& value);
Result<TraySnapshot> read_tray_snapshot(const nlohmann::json& value);
// null gives no snapshot; an object or an array is read as a snapshot.
Result<std::optional<TraySnapshot>> read_optional_tray_snapshot(const nlohmann::json& value);
Result<PrivacyRule> read_privacy_rule(const nlohmann::json& value);

// ---- over texts (one JSON value, then only space, tab, line feed or carriage
// return; a key of a record given twice is refused) ----

// The stored blocklist text.
Result<std::vector<FocusRule>> read_focus_rules_text(std::string_view text);
// The server's answer to the rule-list request: {"rules": [PrivacyRule...]}.
Result<std::vector<PrivacyRule>> read_rules_envelope_text(std::string_view text);

// How a JSON value is named in reader errors ("integer `5`", "string", "map"...).
// Strings are named by their kind only: their content may be a secret.
std::string describe_json_value(const nlohmann::json& value);

}  // namespace kelvara
