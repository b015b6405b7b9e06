#pragma once
// The native privacy-rule refresh: fetches the signed-in user's rules from the
// sync server this build was made for, stores them, and then puts the same list
// in place of the in-memory rules that the tracker and the focus monitor read.
// The rules already on the device stay in force until a complete, well-formed
// list has arrived and been stored.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "db/store.h"
#include "platform/clock.h"
#include "records/records.h"
#include "support/result.h"
#include "sync/bearer_get.h"

namespace kelvara {

class SecretStore;
class TaskPool;

// The origin of the sync server this build was made for (scheme and host, no
// path, no trailing "/"); the page is built with the same value.
inline constexpr std::string_view kServerOrigin = KELVARA_SERVER_ORIGIN;

// What a refresh works with: the store, the rule cache, the credential store,
// the clock and the one origin it accepts (tests point it at their own server).
struct PrivacyRefreshContext {
    Db db;
    std::shared_ptr<PrivacyRuleCache> rules;
    std::shared_ptr<SecretStore> secrets;
    std::string expected_origin{kServerOrigin};
    HttpLimits limits{};
    // When given and raised, a transfer under way gives up (the pool's stop flag).
    const std::atomic<bool>* cancel = nullptr;
    // The time the stored list is stamped with; the application state's clock.
    std::shared_ptr<Clock> clock = system_clock();
};

// The address as the refresh uses and shows it: white space trimmed from both
// ends, then every trailing "/" removed.
std::string normalise_api_url(std::string_view api_url);

// Exactly the origin, or the origin followed by "/"; byte for byte.
bool is_expected_origin(std::string_view address, std::string_view origin);

// The stored "sync_token" when it is not blank (used as stored), else the
// argument trimmed when that is not blank, else none.
std::optional<std::string> choose_token(const std::optional<std::string>& stored,
                                        const std::optional<std::string>& argument);

// The whole refresh, on the calling thread. On success the PrivacyStatus of the
// stored list; on failure one of the user-facing texts (or the store's error).
// Holds the Db lock only for the store transaction and the cache's write lock
// only for the swap, never both; overlapping refreshes store and swap one at a
// time, so the store and the cache always end up holding the same list.
Result<PrivacyStatus> refresh_privacy_rules(const PrivacyRefreshContext& ctx, std::string_view api_url,
                                            const std::optional<std::string>& token);

using PrivacyRefreshReply = std::function<void(Result<PrivacyStatus>)>;

// Runs refresh_privacy_rules as a task on the pool and calls `reply` exactly once
// from that task; returns at once. A transfer under way ends when the pool stops.
// Should the pool no longer take tasks, `reply` is called at once with the
// could-not-reach text, since no request can be made.
void refresh_privacy_rules_on(TaskPool& pool, PrivacyRefreshContext ctx, std::string api_url,
                              std::optional<std::string> token, PrivacyRefreshReply reply);

}  // namespace kelvara
