#include "sync/privacy_refresh.h"

#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "records/json_readers.h"
#include "db/privacy_rules.h"
#include "db/secret_store.h"
#include "support/task_pool.h"
#include "support/time_text.h"
#include "support/unicode.h"

namespace kelvara {
namespace {

constexpr std::string_view kRulesPath = "/api/v1/privacy/rules";
constexpr std::string_view kStayInForce = " The rules already on this device stay in force.";

std::string could_not_reach(const std::string& address) {
    return "Could not reach " + address + " to refresh privacy rules." + std::string(kStayInForce);
}

// Store-then-swap of one refresh at a time: without it two overlapping refreshes
// could commit A then B to the store but swap B then A into the cache.
std::mutex& commit_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace

std::string normalise_api_url(std::string_view api_url) {
    std::string address(trim_unicode(api_url));
    while (!address.empty() && address.back() == '/') address.pop_back();
    return address;
}

bool is_expected_origin(std::string_view address, std::string_view origin) {
    if (address.size() < origin.size() || address.compare(0, origin.size(), origin) != 0) return false;
    return address.size() == origin.size() || address[origin.size()] == '/';
}

std::optional<std::string> choose_token(const std::optional<std::string>& stored,
                                        const std::optional<std::string>& argument) {
    if (stored && !trim_unicode(*stored).empty()) return *stored;
    if (argument) {
        std::string trimmed(trim_unicode(*argument));
        if (!trimmed.empty()) return trimmed;
    }
    return std::nullopt;
}

Result<PrivacyStatus> refresh_privacy_rules(const PrivacyRefreshContext& ctx, std::string_view api_url,
                                            const std::optional<std::string>& token) {
    const std::string address = normalise_api_url(api_url);
    if (address.empty()) return unexpected("Set the API URL to refresh privacy rules.");
    if (!is_expected_origin(address, ctx.expected_origin)) {
        return unexpected(address + " is not the Kelvara Time server this build was made for." +
                          std::string(kStayInForce));
    }

    // Read on every call, whatever the argument holds.
    const std::optional<std::string> stored = ctx.secrets ? ctx.secrets->get("sync_token") : std::nullopt;
    const std::optional<std::string> bearer = choose_token(stored, token);
    if (!bearer) return unexpected("Sign in to refresh privacy rules.");

    // A control character would add lines to the request: nothing is sent.
    if (has_control_characters(address) || has_control_characters(*bearer)) {
        return unexpected(could_not_reach(address));
    }

    const BearerGetReply reply = bearer_get(address + std::string(kRulesPath), *bearer, ctx.limits, ctx.cancel);
    if (!reply.reached) return unexpected(could_not_reach(address));
    if (reply.status < 200 || reply.status > 299) {
        return unexpected("Could not refresh privacy rules (" + std::to_string(reply.status) + ")." +
                          std::string(kStayInForce));
    }
    const auto no_list = [] {
        return unexpected("The server did not return a privacy rule list." + std::string(kStayInForce));
    };
    if (!reply.body_complete) return no_list();
    Result<std::vector<PrivacyRule>> parsed = read_rules_envelope_text(reply.body);
    if (!parsed) return no_list();
    std::vector<PrivacyRule> rules = std::move(*parsed);

    std::lock_guard serial(commit_mutex());
    Result<std::pair<std::string, std::int64_t>> stored_as = [&] {
        auto lock = ctx.db.lock();
        return replace_privacy_rules(lock.conn(), rules, ctx.clock->now());
    }();  // the Db lock is released here, before the cache's lock is taken
    if (!stored_as) return forward_error(std::move(stored_as));

    if (ctx.rules) {
        std::unique_lock write(ctx.rules->mutex);
        ctx.rules->rules.swap(rules);  // cannot fail: the store and the cache change together
    }
    // `rules` now holds the old list, dropped after the write lock is gone.
    return PrivacyStatus{stored_as->second, std::move(stored_as->first)};
}

void refresh_privacy_rules_on(TaskPool& pool, PrivacyRefreshContext ctx, std::string api_url,
                              std::optional<std::string> token, PrivacyRefreshReply reply) {
    auto shared_reply = std::make_shared<PrivacyRefreshReply>(std::move(reply));
    if (!ctx.cancel) ctx.cancel = &pool.stop_requested();
    const std::string address = normalise_api_url(api_url);
    const bool queued = pool.submit(
        [ctx = std::move(ctx), api_url = std::move(api_url), token = std::move(token), shared_reply]() {
            Result<PrivacyStatus> result = [&]() -> Result<PrivacyStatus> {
                try {
                    return refresh_privacy_rules(ctx, api_url, token);
                } catch (...) {
                    // Only a failed allocation can get here, before the store
                    // write or inside it: the rules on the device are unchanged.
                    return unexpected(could_not_reach(normalise_api_url(api_url)));
                }
            }();
            (*shared_reply)(std::move(result));
        });
    if (!queued) (*shared_reply)(unexpected(could_not_reach(address)));
}

}  // namespace kelvara
