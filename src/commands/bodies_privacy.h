#pragma once
// Command bodies of the stored privacy rules and the page's secrets. The
// asynchronous rule refresh is the dispatcher's (it runs on the task pool).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/app_state.h"
#include "records/records.h"
#include "support/result.h"

namespace kelvara {

// The stored rules (the table, not the in-memory cache).
Result<std::vector<PrivacyRule>> get_privacy_rules(AppState& state);
Result<PrivacyStatus> get_privacy_status(AppState& state);

// The page's secrets: only "device_id" and "sync_token" are reachable. Neither
// keys nor values are logged.
std::optional<std::string> secret_get(AppState& state, std::string_view key);
Result<void> secret_set(AppState& state, std::string_view key, std::string_view value);
Result<void> secret_delete(AppState& state, std::string_view key);
bool secrets_available(AppState& state);

}  // namespace kelvara
