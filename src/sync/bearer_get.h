#pragma once
// One GET with a bearer token, for the privacy-rule refresh.
//
// Redirects are followed here rather than by libcurl, so that the token never
// leaves the origin of the first request: a hop to another scheme, host or port
// (https to http included) goes on without the Authorization header, and no
// later hop gets it back. Only http and https are spoken. The connection, the
// whole exchange and the body size are bounded, and the caller can cancel.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kelvara {

struct HttpLimits {
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds total_timeout{60'000};  // all hops together
    std::size_t max_body_bytes = 4 * 1024 * 1024;
    int max_redirects = 10;
};

struct BearerGetReply {
    bool reached = false;        // a reply status arrived
    long status = 0;             // of the last hop
    bool body_complete = false;  // the whole body was read and fit the bound
    std::string body;
};

// Scheme, host and port (the scheme's default when none is written), lower-cased
// where case does not count; none when the text is not an absolute URL.
struct UrlOrigin {
    std::string scheme;
    std::string host;
    std::string port;
    bool operator==(const UrlOrigin&) const = default;
};
std::optional<UrlOrigin> url_origin(const std::string& url);

// True when the text holds a byte a header line or a URL must never carry
// (C0 controls and DEL): such a value could add lines to the request.
bool has_control_characters(std::string_view text);

// GET `url` with "Authorization: Bearer {token}" (the token as given). A URL or
// token with control characters is refused without a request (reached = false).
// `cancel`, when given and raised, ends the transfer at its next progress check.
BearerGetReply bearer_get(const std::string& url, const std::string& token, const HttpLimits& limits = {},
                          const std::atomic<bool>* cancel = nullptr);

}  // namespace kelvara
