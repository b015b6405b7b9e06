#include "shell/updater/updater.h"

#include <curl/curl.h>

#include <chrono>
#include <mutex>
#include <optional>

#include "shell/core/desktop_entry.h"
#include "shell/core/extension_args.h"
#include "shell/updater/update_files.h"
#include "shell/updater/update_signature.h"
#include "support/curl_handles.h"
#include "support/log.h"
#include "support/task_pool.h"

namespace kelvara {

namespace {

struct Parsed {
    unsigned major = 0, minor = 0, patch = 0;
    bool pre_release = false;
};

std::optional<Parsed> parse_version(std::string_view text) {
    text = bare_version(text);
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
            if (*parts[part] > 100000000u) return std::nullopt;
            *parts[part] = *parts[part] * 10 + static_cast<unsigned>(c - '0');
            digits = true;
        } else if (c == '.' && digits && part < 2) {
            ++part;
            digits = false;
        } else {
            return std::nullopt;
        }
    }
    if (part != 2 || !digits) return std::nullopt;
    return out;
}

std::size_t append_capped(char* data, std::size_t size, std::size_t count, void* user) {
    auto* body = static_cast<std::string*>(user);
    const std::size_t n = size * count;
    if (body->size() + n > 1024 * 1024) return 0;
    body->append(data, n);
    return n;
}

int stop_requested(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::atomic<bool>*>(user)->load() ? 1 : 0;
}

std::string scheme_list(const UpdaterOptions& options) {
    std::string schemes;
    for (const auto& s : options.schemes) schemes += (schemes.empty() ? "" : ",") + s;
    return schemes;
}

// A transfer of `url` over the allowed schemes only, redirects included (five
// at the most); none when libcurl cannot make one.
std::unique_ptr<CURL, CurlDeleter> new_transfer(const std::string& url, const UpdaterOptions& options) {
    init_curl_once();
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return curl;
    const std::string schemes = scheme_list(options);
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, schemes.c_str());
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, schemes.c_str());
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    return curl;
}

bool scheme_allowed(const std::string& url, const UpdaterOptions& options) {
    const auto scheme_end = url.find("://");
    const std::string scheme = scheme_end == std::string::npos ? "" : url.substr(0, scheme_end);
    for (const auto& s : options.schemes)
        if (s == scheme) return true;
    return false;
}

Result<std::string> fetch_feed(const std::string& url, const UpdaterOptions& options, const std::atomic<bool>& stop) {
    const auto curl = new_transfer(url, options);
    if (!curl) return unexpected("the request could not start");
    std::string body;
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 30000L);
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &append_capped);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &stop_requested);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(&stop));
    const CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) return unexpected(std::string(curl_easy_strerror(rc)));
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) return unexpected("the update feed answered with status " + std::to_string(status));
    return body;
}

// --- the download ---------------------------------------------------------------

// Progress is reported in pieces: one event per few hundred KiB, or sooner on
// a slow line, rather than one per network read, which would flood the page.
constexpr std::uint64_t kProgressBytes = 256 * 1024;
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

class DownloadEvents {
public:
    DownloadEvents(App& app, std::optional<std::uint64_t> channel) : app_(app), channel_(channel) {}

    void started(std::optional<std::uint64_t> content_length) {
        nlohmann::json data = nlohmann::json::object();
        if (content_length) data["contentLength"] = *content_length;
        send("Started", std::move(data));
        last_ = std::chrono::steady_clock::now();
    }
    void received(std::uint64_t bytes) {
        pending_ += bytes;
        if (pending_ >= kProgressBytes || std::chrono::steady_clock::now() - last_ >= kProgressInterval) flush();
    }
    void finished() {
        flush();
        send("Finished", nlohmann::json::object());
    }

private:
    void flush() {
        if (pending_ == 0) return;
        send("Progress", {{"chunkLength", pending_}});
        pending_ = 0;
        last_ = std::chrono::steady_clock::now();
    }
    void send(const char* event, nlohmann::json data) {
        if (!channel_) return;
        const nlohmann::json payload = {{"channel", *channel_}, {"event", event}, {"data", std::move(data)}};
        (void)app_.emit(UpdaterExtension::kDownloadEvent, payload.dump());
    }

    App& app_;
    std::optional<std::uint64_t> channel_;
    std::uint64_t pending_ = 0;
    std::chrono::steady_clock::time_point last_{};
};

std::string too_large(std::uint64_t cap) {
    constexpr std::uint64_t kMiB = 1024 * 1024;
    const std::string limit =
        cap % kMiB == 0 ? std::to_string(cap / kMiB) + " MiB" : std::to_string(cap) + " bytes";
    return "the update is larger than the limit of " + limit;
}

struct Transfer {
    CURL* curl = nullptr;
    UpdateFile* file = nullptr;
    Blake2b512* hash = nullptr;
    DownloadEvents* events = nullptr;
    std::uint64_t cap = 0;
    const std::atomic<bool>* stop = nullptr;
    std::chrono::steady_clock::duration stall_limit{};
    std::chrono::steady_clock::time_point last_data{};  // or the start
    bool started = false;
    std::uint64_t received = 0;
    std::string error;  // why the transfer was ended from one of its callbacks
};

std::size_t on_download_data(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (!t->started) {
        long status = 0;
        curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
        if (status < 200 || status > 299) {
            t->error = "the update download answered with status " + std::to_string(status);
            return 0;
        }
        curl_off_t length = -1;
        curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        if (length > 0 && static_cast<std::uint64_t>(length) > t->cap) {
            t->error = too_large(t->cap);
            return 0;
        }
        t->started = true;
        t->events->started(length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length)) : std::nullopt);
    }
    if (t->received + n > t->cap) {
        t->error = too_large(t->cap);
        return 0;
    }
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(data), n);
    if (auto written = t->file->append(bytes); !written) {
        t->error = written.error();
        return 0;
    }
    t->hash->add(bytes);
    t->last_data = std::chrono::steady_clock::now();
    t->received += n;
    t->events->received(n);
    return n;
}

// Called while the transfer runs, also when nothing arrives (about once a second).
int on_download_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (t->stop->load()) return 1;
    if (std::chrono::steady_clock::now() - t->last_data > t->stall_limit) {
        t->error = "the update download timed out";
        return 1;
    }
    return 0;
}

constexpr std::string_view kStopped = "the update download was stopped because the program is ending";

// Streams `url` into `file`, hashing it; reports the events as it goes.
Result<Blake2b512Digest> download_into(const std::string& url, UpdateFile& file, DownloadEvents& events,
                                       const UpdaterOptions& options, const std::atomic<bool>& stop) {
    const auto curl = new_transfer(url, options);
    if (!curl) return unexpected("the update download could not start");
    Blake2b512 hash;
    Transfer t;
    t.curl = curl.get();
    t.file = &file;
    t.hash = &hash;
    t.events = &events;
    t.cap = options.max_download_bytes;
    t.stop = &stop;
    t.stall_limit = std::chrono::seconds(options.stall_seconds);
    t.last_data = std::chrono::steady_clock::now();

    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
    // No total limit, which a large file on a slow line would hit; a transfer
    // that stands still fails instead (on_download_progress).
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_download_data);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, static_cast<void*>(&t));
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_download_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, static_cast<void*>(&t));
    const CURLcode rc = curl_easy_perform(c);
    if (stop.load()) return unexpected(std::string(kStopped));
    if (!t.error.empty()) return unexpected(t.error);
    if (rc == CURLE_OPERATION_TIMEDOUT) return unexpected("the update download timed out");  // connecting
    if (rc != CURLE_OK) return unexpected(std::string("the update could not be downloaded: ") + curl_easy_strerror(rc));
    if (!t.started) {  // an empty body calls no data callback
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        if (status < 200 || status > 299)
            return unexpected("the update download answered with status " + std::to_string(status));
        events.started(0);
    }
    events.finished();
    auto digest = hash.finish();
    if (!digest) return unexpected("the downloaded update could not be hashed");
    return *digest;
}

}  // namespace

std::optional<bool> is_newer_version(std::string_view offered, const SemVer& current) {
    const auto v = parse_version(offered);
    if (!v) return std::nullopt;
    if (v->major != current.major) return v->major > current.major;
    if (v->minor != current.minor) return v->minor > current.minor;
    if (v->patch != current.patch) return v->patch > current.patch;
    return false;  // the same release, or a pre-release of it
}

struct UpdaterExtension::Offer {
    std::uint64_t rid = 0;
    std::string version;  // as the feed offers it; the signature must name it
    std::string url;
    std::string signature;
    // A verified download waiting for "install" (guarded by the extension's mutex).
    std::unique_ptr<UpdateFile> verified;
};

namespace {

// The whole road from the offer to a verified file beside the program. The
// key and the signature are read first, and the temporary file is created
// before anything is fetched: an update that can never be accepted or put in
// place is refused without a download.
Result<std::unique_ptr<UpdateFile>> download_verified(App& app, const UpdaterExtension::Offer& offer,
                                                      std::optional<std::uint64_t> channel,
                                                      const std::filesystem::path& target,
                                                      const UpdaterOptions& options, const std::atomic<bool>& stop) {
    const auto key = read_update_key(app.context().config.update_feed.public_key);
    if (!key) return forward_error(key);
    const auto signature = read_update_signature(offer.signature);
    if (!signature) return forward_error(signature);
    if (auto checked = check_update_signature(*key, *signature); !checked) return forward_error(checked);
    if (auto bound = check_signed_version(*signature, offer.version); !bound) return forward_error(bound);
    if (!scheme_allowed(offer.url, options)) return unexpected("the update must be downloaded over https");

    auto file = UpdateFile::create_beside(target);
    if (!file) return forward_error(file);
    DownloadEvents events(app, channel);
    const auto digest = download_into(offer.url, **file, events, options, stop);
    if (!digest) return forward_error(digest);

    const auto verified = signature->prehashed
                              ? verify_update_digest(*key, *signature, *digest)
                              : (*file)->with_content([&](std::span<const std::uint8_t> content) {
                                    return verify_update_file(*key, *signature, content);
                                });
    if (!verified) return forward_error(verified);
    return std::move(*file);
}

}  // namespace

UpdaterExtension::UpdaterExtension(UpdaterOptions options) : options_(std::move(options)) {}

UpdaterExtension::~UpdaterExtension() {
    if (pool_) pool_->shutdown();
    forget_all();
}

Result<StartDecision> UpdaterExtension::initialize(App&) {
    if (options_.install_target) {
        target_ = *options_.install_target;
    } else if (auto own = running_program_path()) {
        // Found now: once an update has replaced the file, /proc/self/exe
        // names the old one as deleted.
        target_ = std::move(*own);
    } else {
        target_error_ = own.error();
    }
    // Two workers: a check is answered while a download runs.
    pool_ = std::make_unique<TaskPool>(2);
    return StartDecision::go_on();
}

void UpdaterExtension::shut_down(App&) {
    // A transfer in progress sees the stop flag and removes its file.
    if (pool_) pool_->shutdown();
    forget_all();
}

void UpdaterExtension::forget_all() {
    std::deque<std::shared_ptr<Offer>> offers;
    {
        std::lock_guard lock(mutex_);
        offers.swap(offers_);
    }
    // Kept downloads that were never installed are removed here, with their offers.
}

void UpdaterExtension::remember(std::shared_ptr<Offer> offer) {
    std::shared_ptr<Offer> dropped;
    std::lock_guard lock(mutex_);
    offers_.push_back(std::move(offer));
    if (offers_.size() > kKeptOffers) {
        dropped = std::move(offers_.front());
        offers_.pop_front();
    }
}

std::shared_ptr<UpdaterExtension::Offer> UpdaterExtension::find(std::uint64_t rid) {
    std::lock_guard lock(mutex_);
    for (const auto& offer : offers_)
        if (offer->rid == rid) return offer;
    return nullptr;
}

bool UpdaterExtension::handle_command(App& app, CommandCall& call) {
    constexpr std::string_view kPrefix = "plugin:updater|";
    if (!call.command.starts_with(kPrefix)) return false;
    const std::string_view operation = std::string_view(call.command).substr(kPrefix.size());
    if (operation == "check") check(app, call);
    else if (operation == "download_and_install") transfer(app, call, Step::DownloadAndInstall);
    else if (operation == "download") transfer(app, call, Step::Download);
    else if (operation == "install") transfer(app, call, Step::Install);
    else return false;
    return true;
}

void UpdaterExtension::check(App& app, CommandCall& call) {
    const auto& endpoints = app.context().config.update_feed.endpoints;
    if (endpoints.empty()) {
        call.reply.reject("no update feed is configured");
        return;
    }
    if (!pool_) {
        call.reply.reject("The updater is not running");
        return;
    }
    auto reply = std::make_shared<CommandReply>(std::move(call.reply));
    const std::string endpoint = endpoints.front();
    const SemVer current = app.context().config.version;
    const std::uint64_t rid = next_rid_++;
    const UpdaterOptions options = options_;
    const std::atomic<bool>* stop = &pool_->stop_requested();
    const bool queued = pool_->submit([this, reply, endpoint, current, rid, options, stop] {
        if (!scheme_allowed(endpoint, options)) {
            reply->reject("the update feed must be reached over https");
            return;
        }
        auto body = fetch_feed(endpoint, options, *stop);
        if (!body) {
            reply->reject(body.error());
            return;
        }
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
        if (!*newer || !for_this_platform) {
            reply->resolve(nullptr);
            return;
        }
        const auto& entry = (*platforms)[options.platform];
        const auto url = entry.find("url");
        const auto signature = entry.find("signature");
        if (url == entry.end() || !url->is_string() || signature == entry.end() || !signature->is_string()) {
            reply->reject("the update feed gives no download address and signature for this build");
            return;
        }
        auto text = [&feed](const char* key) -> nlohmann::json {
            auto it = feed.find(key);
            return it != feed.end() && it->is_string() ? *it : nlohmann::json(nullptr);
        };
        const std::string shown(bare_version(version));
        auto offer = std::make_shared<Offer>();
        offer->rid = rid;
        offer->version = shown;
        offer->url = url->get<std::string>();
        offer->signature = signature->get<std::string>();
        remember(std::move(offer));
        reply->resolve({{"rid", rid},
                        {"currentVersion", current.to_string()},
                        {"version", shown},
                        {"date", text("pub_date")},
                        {"body", text("notes")}});
    });
    if (!queued) reply->reject("The updater is shutting down");
}

Result<void> UpdaterExtension::run_step(App& app, Offer& offer, std::optional<std::uint64_t> channel, Step step,
                                        const std::atomic<bool>& stop) {
    std::unique_ptr<UpdateFile> file;
    if (step == Step::Install) {
        std::lock_guard lock(mutex_);
        file = std::move(offer.verified);
    } else {
        auto downloaded = download_verified(app, offer, channel, target_, options_, stop);
        if (!downloaded) return forward_error(downloaded);
        file = std::move(*downloaded);
    }
    if (!file) return unexpected("this update has not been downloaded yet");
    if (step == Step::Download) {
        std::lock_guard lock(mutex_);
        offer.verified = std::move(file);  // an earlier kept download of it is removed
        return {};
    }
    return file->install_over(target_);
}

void UpdaterExtension::transfer(App& app, CommandCall& call, Step step) {
    auto args = extension_args(call);
    if (!args) return (void)call.reply.reject(args.error());
    auto rid = required_count(call, **args, "rid");
    if (!rid) return (void)call.reply.reject(rid.error());
    std::optional<std::uint64_t> channel;
    if (step != Step::Install) {
        auto given = optional_count(call, **args, "onEvent");
        if (!given) return (void)call.reply.reject(given.error());
        channel = *given;
    }
    if (!target_error_.empty()) return (void)call.reply.reject(target_error_);
    if (!pool_) return (void)call.reply.reject("The updater is not running");
    auto offer = find(*rid);
    if (!offer) return (void)call.reply.reject(kUnknownUpdate);
    {
        std::lock_guard lock(mutex_);
        if (busy_) return (void)call.reply.reject("an update is already being downloaded or installed");
        busy_ = true;
    }

    auto reply = std::make_shared<CommandReply>(std::move(call.reply));
    const std::atomic<bool>* stop = &pool_->stop_requested();
    App* application = &app;
    const bool queued = pool_->submit([this, application, reply, offer, channel, step, stop] {
        Result<void> outcome;
        {
            // Idle again before the reply goes out, so that the page's next
            // step ("install" after "download") is not refused as busy.
            struct Idle {
                UpdaterExtension* self;
                ~Idle() {
                    std::lock_guard lock(self->mutex_);
                    self->busy_ = false;
                }
            } idle{this};
            outcome = run_step(*application, *offer, channel, step, *stop);
        }
        if (!outcome) return (void)reply->reject(outcome.error());
        log_record(LogLevel::Info, "desktop_lib",
                   step == Step::Download ? "an update was downloaded and verified" : "an update was installed");
        reply->resolve(nullptr);
    });
    if (!queued) {
        {
            std::lock_guard lock(mutex_);
            busy_ = false;
        }
        reply->reject("The updater is shutting down");
    }
}

}  // namespace kelvara
