/*
 * Decides from a request's head whether it is admitted, where it goes and how many body bytes may
 * follow, and later turns a command's body into its payload. The checks run in a fixed order,
 * framing, Host, Origin, then route with token and size, and the first that fails picks the status
 * sent back. Nothing here keeps state between calls: the result depends on the head, the rules and
 * the body passed in.
 */
#include "shell/headless/bridge_request.h"

#include <openssl/crypto.h>

#include <algorithm>

namespace kelvara {

namespace {

// Accepts the characters HTTP allows in a header name. "host" passes; "host " with its trailing
// space does not, nor does an empty name.
bool is_token(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
    }
    return true;
}

// ASCII only, so the result does not depend on the process locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// A well-formed Bearer header wins over the query, even when its token is wrong. Without one, the
// query token counts only where the caller allows it; otherwise `given` stays empty and
// same_secret refuses it.
bool authorized(const RequestHead& head, std::string_view token, bool query_allowed) {
    std::string_view given;
    constexpr std::string_view kBearer = "Bearer ";
    if (const std::string* header = head.header("authorization");
        header && header->size() > kBearer.size() && header->compare(0, kBearer.size(), kBearer) == 0)
        given = std::string_view(*header).substr(kBearer.size());
    else if (query_allowed && head.token_param)
        given = *head.token_param;
    return same_secret(given, token);
}

HttpRefusal bad(std::string text) { return {400, std::move(text)}; }

bool own_host(const std::string* host, std::uint16_t port) {
    // Port 0 means the rules were never filled in, so no Host matches.
    if (!host || port == 0) return false;
    const std::size_t colon = host->rfind(':');
    // The port must be present and spelled exactly: for port 8080, "LOCALHOST:8080" passes, while
    // "localhost" and "localhost:08080" do not.
    if (colon == std::string::npos || host->substr(colon + 1) != std::to_string(port)) return false;
    const std::string_view name = std::string_view(*host).substr(0, colon);
    return name == "127.0.0.1" || equals_ignoring_case(name, "localhost");
}

// A page of ours sends the origin it was loaded from, which is the Host it
// asks (already found to be ours): 127.0.0.1 or localhost, as the user opened it.
bool own_origin(std::string_view origin, std::string_view host) {
    constexpr std::string_view kScheme = "http://";
    return origin.starts_with(kScheme) && equals_ignoring_case(origin.substr(kScheme.size()), host);
}

}  // namespace

bool same_secret(std::string_view given, std::string_view secret) {
    // An empty secret matches nothing, not even an empty guess. The sizes must agree before
    // CRYPTO_memcmp, which reads secret.size() bytes from both sides.
    return !secret.empty() && given.size() == secret.size() &&
           CRYPTO_memcmp(given.data(), secret.data(), secret.size()) == 0;
}

// Compares names exactly, so the caller passes lower case. Returns the first match as a pointer
// into `headers`, valid only while that vector is unchanged.
const std::string* RequestHead::header(std::string_view lower_name) const {
    for (const auto& [name, value] : headers)
        if (name == lower_name) return &value;
    return nullptr;
}

std::variant<BridgeRoute, HttpRefusal> judge_request(const RequestHead& head, const BridgeRules& rules) {
    // Framing first: whatever else the request says, a body whose end two
    // readers could place differently is never read.
    std::optional<std::uint64_t> length;
    bool transfer_encoding = false;
    for (std::size_t i = 0; i < head.headers.size(); ++i) {
        const auto& [name, value] = head.headers[i];
        // The library forgives a space before the colon, where another reader
        // would see a header of another name.
        if (!is_token(name)) return bad("a header line is malformed");
        // These five decide framing or access, so a second copy is refused even if it repeats the
        // same value. Other headers may recur.
        if (name == "content-length" || name == "transfer-encoding" || name == "origin" || name == "authorization" ||
            name == "host") {
            for (std::size_t j = 0; j < i; ++j)
                if (head.headers[j].first == name) return bad("the header " + name + " is given twice");
        }
        if (name == "content-length") {
            // Eighteen digits stay below 10^18, which fits in 64 bits, so the sum below cannot
            // overflow. Leading zeros count towards the eighteen.
            if (value.empty() || value.size() > 18) return bad("the Content-Length is malformed");
            std::uint64_t n = 0;
            for (char c : value) {
                if (c < '0' || c > '9') return bad("the Content-Length is malformed");
                n = n * 10 + static_cast<std::uint64_t>(c - '0');
            }
            length = n;
        } else if (name == "transfer-encoding") {
            transfer_encoding = true;
        } else if (name == "expect" && !equals_ignoring_case(value, "100-continue")) {
            return HttpRefusal{417, "only 100-continue is expected"};
        }
    }
    // Both together is a 400; Transfer-Encoding alone, whatever its value, is the 411 below.
    if (transfer_encoding && length) return bad("a request with both Content-Length and Transfer-Encoding");
    if (transfer_encoding) return HttpRefusal{411, "a request body needs a Content-Length"};

    const std::string* host = head.header("host");
    if (!own_host(host, rules.port)) return HttpRefusal{403, "requests for another host are refused"};
    // `host` is not null here, since own_host has refused a missing one.
    if (const std::string* origin = head.header("origin"); origin && !own_origin(*origin, *host))
        return HttpRefusal{403, "requests from another origin are refused"};
    BridgeRoute route;
    route.body_length = length.value_or(0);
    // Stays 0 for every route but commands, so a body on any other request ends in 413.
    std::uint64_t limit = 0;
    if (head.path.starts_with("/ipc/") && head.method == "POST") {
        // Checked before the command's name, so a caller without the token gets 401 for good and
        // bad names alike. The token is not taken from the query here.
        if (!authorized(head, rules.token, false)) return HttpRefusal{401, "a valid bridge token is required"};
        route.kind = BridgeRoute::Kind::Command;
        // Drops "/ipc/": "/ipc/save" gives "save", while "/ipc/" and "/ipc/a/b" end in 404.
        route.command = head.path.substr(5);
        if (route.command.empty() || route.command.find('/') != std::string::npos)
            return HttpRefusal{404, "no such command"};
        // A command's own limit can only lower the general one: with a maximum of 1000, a limit of
        // 200 gives 200 and one of 5000 gives 1000.
        limit = rules.command_body_limit
                    ? std::min(rules.max_command_body, rules.command_body_limit(route.command))
                    : rules.max_command_body;
    } else if (head.path == "/events" && head.method == "GET") {
        // The query token is allowed because a browser's EventSource cannot set an Authorization
        // header.
        if (!authorized(head, rules.token, true)) return HttpRefusal{401, "a valid bridge token is required"};
        route.kind = BridgeRoute::Kind::Events;
    } else if (head.path == "/page-token" && head.method == "POST") {
        // No token: this is how a page opened at a one-time address gets it.
        // The code itself is checked against the live one by the server.
        route.kind = BridgeRoute::Kind::PageToken;
    }
    // A length equal to the limit passes. Requests that matched no branch above arrive here as
    // Kind::Page.
    if (route.body_length > limit)
        return HttpRefusal{413, route.kind == BridgeRoute::Kind::Command ? "the command's arguments are larger than it takes"
                                                                        : "this request takes no body"};
    return route;
}

std::variant<CommandPayload, HttpRefusal> read_command_payload(const std::string* content_type, std::string body) {
    // A prefix match, so parameters after the type are accepted. An empty raw body gives an empty
    // byte vector, not {}.
    if (content_type && content_type->starts_with("application/octet-stream"))
        return CommandPayload{RawPayload{std::vector<std::uint8_t>(body.begin(), body.end())}};
    // Handled apart because the parser throws on empty text.
    if (body.empty()) return CommandPayload{nlohmann::json::object()};
    try {
        return CommandPayload{nlohmann::json::parse(body)};
    } catch (const nlohmann::json::exception&) {
        // Only the JSON library's errors become a 400; others, such as running out of memory, pass
        // on to the caller.
        return bad("the command's arguments are not JSON");
    }
}

}  // namespace kelvara
