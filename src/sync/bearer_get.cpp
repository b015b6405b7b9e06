#include "sync/bearer_get.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "support/curl_handles.h"
#include "support/unicode.h"

namespace kelvara {
namespace {

std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags) {
    char* out = nullptr;
    if (curl_url_get(u, part, &out, flags) != CURLUE_OK || !out) return std::nullopt;
    std::string text(out);
    curl_free(out);
    return text;
}

struct BodySink {
    std::string* body;
    std::size_t max;
    bool overflow = false;
};

size_t write_body(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    const size_t n = size * count;
    if (sink->body->size() + n > sink->max) {
        sink->overflow = true;
        return 0;  // ends the transfer with a write error
    }
    sink->body->append(data, n);
    return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* cancel = static_cast<const std::atomic<bool>*>(user);
    return cancel && cancel->load() ? 1 : 0;
}

bool is_followed_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

std::optional<UrlOrigin> url_origin(const std::string& url) {
    init_curl_once();
    std::unique_ptr<CURLU, CurlUrlDeleter> u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    auto scheme = url_part(u.get(), CURLUPART_SCHEME, 0);
    auto host = url_part(u.get(), CURLUPART_HOST, 0);
    auto port = url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port) return std::nullopt;
    return UrlOrigin{ascii_lower(*scheme), ascii_lower(*host), std::move(*port)};
}

bool has_control_characters(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7f;
    });
}

BearerGetReply bearer_get(const std::string& url, const std::string& token, const HttpLimits& limits,
                          const std::atomic<bool>* cancel) {
    BearerGetReply reply;
    if (has_control_characters(url) || has_control_characters(token)) return reply;
    const auto first_origin = url_origin(url);
    if (!first_origin) return reply;

    init_curl_once();
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return reply;

    const std::string auth_line = "Authorization: Bearer " + token;
    std::unique_ptr<curl_slist, SlistDeleter> with_auth(curl_slist_append(nullptr, auth_line.c_str()));
    if (!with_auth) return reply;

    BodySink sink{&reply.body, limits.max_body_bytes};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &write_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, static_cast<void*>(const_cast<std::atomic<bool>*>(cancel)));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()));

    const auto deadline = std::chrono::steady_clock::now() + limits.total_timeout;
    std::string current = url;
    bool send_token = true;
    for (int redirects = 0;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return reply;
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
        curl_easy_setopt(c, CURLOPT_URL, current.c_str());
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, send_token ? with_auth.get() : nullptr);
        reply.body.clear();
        sink.overflow = false;

        const CURLcode rc = curl_easy_perform(c);
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        if (status == 0) return reply;  // no reply status: refused, unresolved, timed out, TLS failure…

        char* location = nullptr;
        if (is_followed_redirect(status) && curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
            location) {
            if (++redirects > limits.max_redirects) return reply;
            std::string next(location);
            const auto next_origin = url_origin(next);
            if (!next_origin) return reply;
            if (!(*next_origin == *first_origin)) send_token = false;
            current = std::move(next);
            continue;
        }

        reply.reached = true;
        reply.status = status;
        reply.body_complete = rc == CURLE_OK && !sink.overflow;
        return reply;
    }
}

}  // namespace kelvara
