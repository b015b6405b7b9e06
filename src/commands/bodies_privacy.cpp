#include "commands/bodies_privacy.h"

#include "db/secret_store.h"

namespace kelvara {

namespace {
// Only a state built without a credential store gets here; set-up always makes one.
constexpr std::string_view kNoCredentialStore = "no credential store is available";
}  // namespace

Result<std::optional<std::string>> secret_get(AppState& state, std::string_view key) {
    if (!state.secrets) return unexpected(std::string(kNoCredentialStore));
    return secret_get(*state.secrets, key);
}

Result<void> secret_set(AppState& state, std::string_view key, std::string_view value) {
    if (!state.secrets) return unexpected(std::string(kNoCredentialStore));
    return secret_set(*state.secrets, key, value);
}

Result<void> secret_delete(AppState& state, std::string_view key) {
    if (!state.secrets) return unexpected(std::string(kNoCredentialStore));
    return secret_delete(*state.secrets, key);
}

bool secrets_available(AppState& state) { return state.secrets && state.secrets->is_available(); }

SecretStoreState secret_store_state(AppState& state) {
    return state.secrets ? state.secrets->state() : SecretStoreState::Absent;
}

}  // namespace kelvara
