/*
 * Answers the updater commands. Download and install requests are refused at once, while a check
 * becomes a task on the pool that `initialize` creates, so a check before that is rejected. The
 * task fetches the first configured endpoint, parses the JSON, compares versions and settles the
 * reply itself. It works on copies of the options and the current version; what it shares with the
 * extension is the pool's stop flag, which ends a running transfer early.
 */
#include "shell/updater.h"

#include <curl/curl.h>

#include <mutex>
#include <optional>

#include "support/task_pool.h"

namespace kelvara {

namespace {

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

struct Parsed {
    unsigned major = 0, minor = 0, patch = 0;
    bool pre_release = false;
};

// Accepts exactly three numeric parts. Build metadata is cut off first, so a dash inside it is not
// taken for a pre-release: "v1.2.3+a-b" gives 1.2.3 with `pre_release` false. A dash with nothing
// after it, as in "1.2.3-", makes the text invalid.
std::optional<Parsed> parse_version(std::string_view text) {
    if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) text.remove_prefix(1);
    if (const auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
    Parsed out;
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        out.pre_release = dash + 1 < text.size();
        if (!out.pre_release) return std::nullopt;
        text = text.substr(0, dash);
    }
    unsigned* parts[] = {&out.major, &out.minor, &out.patch};
    std::size_t part = 0;
    bool digits = false;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            // Checked before the multiplication so that the part cannot wrap: the largest value
            // let through is 100000000, which becomes at most 1000000009 and still fits a 32-bit
            // unsigned.
            if (*parts[part] > 100000000u) return std::nullopt;
            *parts[part] = *parts[part] * 10 + static_cast<unsigned>(c - '0');
            digits = true;
        } else if (c == '.' && digits && part < 2) {
            // `digits` starts anew with each part, which is what refuses "1..3" here and "1.2."
            // after the loop.
            ++part;
            digits = false;
        } else {
            return std::nullopt;
        }
    }
    if (part != 2 || !digits) return std::nullopt;
    return out;
}

// The write callback of curl. Returning fewer bytes than were delivered makes curl fail the
// transfer, so a body that would pass 1 MiB ends as an error and not as a cut-off document.
std::size_t append_capped(char* data, std::size_t size, std::size_t count, void* user) {
    auto* body = static_cast<std::string*>(user);
    const std::size_t n = size * count;
    if (body->size() + n > 1024 * 1024) return 0;
    body->append(data, n);
    return n;
}

// The progress callback of curl: a non-zero result aborts the transfer, so shutting down need not
// wait for the time limit.
int stop_requested(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::atomic<bool>*>(user)->load() ? 1 : 0;
}

Result<std::string> fetch_feed(const std::string& url, const UpdaterOptions& options, const std::atomic<bool>& stop) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return unexpected("the request could not start");
    std::string schemes;
    // Builds the comma-separated list curl expects; {"https", "http"} becomes "https,http".
    for (const auto& s : options.schemes) schemes += (schemes.empty() ? "" : ",") + s;
    std::string body;
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, schemes.c_str());
    // Redirects have a protocol list of their own; without this line a redirect could leave the
    // schemes in the options.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, schemes.c_str());
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    // The transfer runs on a worker thread, where curl's signal-based timeouts must not be used.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 30000L);
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &append_capped);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    // Curl calls the progress function only when progress is switched on, so `stop_requested`
    // depends on this line.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &stop_requested);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(&stop));
    const CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) return unexpected(std::string(curl_easy_strerror(rc)));
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // Curl reports an HTTP error page as a completed transfer, so the status needs its own check.
    if (status < 200 || status > 299) return unexpected("the update feed answered with status " + std::to_string(status));
    return body;
}

}  // namespace

// Compares numerically from the major part down, and the first difference decides: 0.10.0 is newer
// than 0.9.5 because 10 > 9, though it sorts lower as text.
std::optional<bool> is_newer_version(std::string_view offered, const SemVer& current) {
    const auto v = parse_version(offered);
    if (!v) return std::nullopt;
    if (v->major != current.major) return v->major > current.major;
    if (v->minor != current.minor) return v->minor > current.minor;
    if (v->patch != current.patch) return v->patch > current.patch;
    return false;  // the same release, or a pre-release of it
}

UpdaterExtension::UpdaterExtension(UpdaterOptions options) : options_(std::move(options)) {}

UpdaterExtension::~UpdaterExtension() {
    if (pool_) pool_->shutdown();
}

Result<StartDecision> UpdaterExtension::initialize(App&) {
    pool_ = std::make_unique<TaskPool>(1);
    return StartDecision::go_on();
}

void UpdaterExtension::shut_down(App&) {
    if (pool_) pool_->shutdown();
}

bool UpdaterExtension::handle_command(App& app, CommandCall& call) {
    constexpr std::string_view kPrefix = "plugin:updater|";
    if (!call.command.starts_with(kPrefix)) return false;
    const std::string_view operation = std::string_view(call.command).substr(kPrefix.size());
    if (operation == "download_and_install" || operation == "download" || operation == "install") {
        call.reply.reject(kNoInstall);
        return true;
    }
    if (operation != "check") return false;

    const auto& endpoints = app.context().config.update_feed.endpoints;
    if (endpoints.empty()) {
        call.reply.reject("Could not check for updates: no update feed is configured");
        return true;
    }
    if (!pool_) {
        call.reply.reject("The updater is not running");
        return true;
    }
    // Shared because both the task and the failure path after `submit` may need to answer.
    auto reply = std::make_shared<CommandReply>(std::move(call.reply));
    const std::string endpoint = endpoints.front();
    const SemVer current = app.context().config.version;
    const std::uint64_t rid = next_rid_++;
    const UpdaterOptions options = options_;
    // Points into the pool, so the pool must outlive the task; `shut_down` therefore stops the
    // pool but does not destroy it.
    const std::atomic<bool>* stop = &pool_->stop_requested();
    const bool queued = pool_->submit([reply, endpoint, current, rid, options, stop] {
        const auto scheme_end = endpoint.find("://");
        const std::string scheme = scheme_end == std::string::npos ? "" : endpoint.substr(0, scheme_end);
        bool allowed = false;
        for (const auto& s : options.schemes) allowed = allowed || s == scheme;
        if (!allowed) {
            reply->reject("the update feed must be reached over https");
            return;
        }
        auto body = fetch_feed(endpoint, options, *stop);
        if (!body) {
            reply->reject(body.error());
            return;
        }
        // With exceptions off, malformed JSON gives a discarded value, which the `is_object` test
        // below turns into a rejection.
        const auto feed = nlohmann::json::parse(*body, nullptr, false);
        if (!feed.is_object() || !feed.contains("version") || !feed["version"].is_string()) {
            reply->reject("the update feed is not an update document");
            return;
        }
        const std::string version = feed["version"].get<std::string>();
        const auto newer = is_newer_version(version, current);
        if (!newer) {
            reply->reject("the update feed names no valid version");
            return;
        }
        const auto platforms = feed.find("platforms");
        const bool for_this_platform = platforms != feed.end() && platforms->is_object() &&
                                       platforms->contains(options.platform) &&
                                       (*platforms)[options.platform].is_object();
        // A newer version without an entry for this platform counts as no update, not as an error.
        if (!*newer || !for_this_platform) {
            reply->resolve(nullptr);
            return;
        }
        // A missing or non-string field becomes null, so optional texts cannot fail the check.
        auto text = [&feed](const char* key) -> nlohmann::json {
            auto it = feed.find(key);
            return it != feed.end() && it->is_string() ? *it : nlohmann::json(nullptr);
        };
        std::string shown = version;
        // Only the leading letter goes; "v0.6.0-rc1" is shown as "0.6.0-rc1".
        if (!shown.empty() && (shown[0] == 'v' || shown[0] == 'V')) shown.erase(0, 1);
        reply->resolve({{"rid", rid},
                        {"currentVersion", current.to_string()},
                        {"version", shown},
                        {"date", text("pub_date")},
                        {"body", text("notes")}});
    });
    if (!queued) reply->reject("The updater is shutting down");
    return true;
}

}  // namespace kelvara
