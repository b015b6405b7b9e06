#pragma once
// Command bodies of the page's secrets. The stored privacy rules are read by
// store rows of the dispatcher's table, and the asynchronous rule refresh is the
// dispatcher's too (it runs on the task pool).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/app_state.h"
#include "records/records.h"
#include "support/result.h"

namespace kelvara {

// The page's secrets: only "device_id" and "sync_token" are reachable. Neither
// keys nor values are logged. The dispatcher runs these on its keyring thread.
Result<std::optional<std::string>> secret_get(AppState& state, std::string_view key);
Result<void> secret_set(AppState& state, std::string_view key, std::string_view value);
Result<void> secret_delete(AppState& state, std::string_view key);
bool secrets_available(AppState& state);
SecretStoreState secret_store_state(AppState& state);

}  // namespace kelvara
