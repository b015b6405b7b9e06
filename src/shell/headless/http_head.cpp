/*
 * Turns the text of an HTTP request head into an HttpHead, or into a refusal with the status and
 * text to answer. Parsing is strict: a malformed or ambiguous head is refused rather than
 * repaired, and the first problem found decides the answer. The body is not touched; the head only
 * tells its length. Header names are stored in lower case, the path decoded and the query raw, and
 * the lookups on HttpHead rely on that.
 */
#include "shell/headless/http_head.h"

#include <array>

namespace kelvara {

namespace {

// The characters HTTP allows in a method or header name. Space and colon are not among them, so
// "Host : x" is refused for the space before its colon.
bool is_tchar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    constexpr std::string_view kOthers = "!#$%&'*+-.^_`|~";
    return kOthers.find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (!is_tchar(c)) return false;
    return true;
}

// Changes ASCII letters only, whatever the process's locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes once: "%2F" gives 2 * 16 + 15 = 47, a slash, while "%2541" gives "%41" and stays so. A
// '+' is kept as it is. Yields nothing for a cut-off or non-hex escape.
std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // Both digits must be there: "%4" at the end of the text has i + 2 equal to the size and
        // is refused.
        if (i + 2 >= text.size()) return std::nullopt;
        const int hi = hex_value(text[i + 1]);
        const int lo = hex_value(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    // A NUL, also one written "%00", would end the text early wherever it is used as a C string.
    if (out.find('\0') != std::string::npos) return std::nullopt;
    return out;
}

// True when the comma-separated list holds the token (any letter case).
bool list_has(std::string_view list, std::string_view token) {
    // For "Keep-Alive, close" and the token "close", the first item differs, and the second
    // matches once its leading space is trimmed. Whole items are compared, so "closed" does not
    // match.
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        if (equals_ignoring_case(trim(list.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

HttpRefusal bad(std::string text) { return {400, std::move(text)}; }

}  // namespace

// The name must be given in lower case, or nothing is found. Returns the first match, as a pointer
// into `headers` that holds only while that list is unchanged.
const std::string* HttpHead::header(std::string_view lower_name) const {
    for (const auto& [name, value] : headers)
        if (name == lower_name) return &value;
    return nullptr;
}

// Splits the raw query before decoding, so a "%26" inside a value does not end it. Names are
// compared undecoded. The first match decides: "?token" gives an empty string, and a value with a
// bad escape gives nothing, just as an absent name does.
std::optional<std::string> HttpHead::query_param(std::string_view name) const {
    std::string_view rest = query;
    while (!rest.empty()) {
        const std::size_t amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        const std::size_t eq = pair.find('=');
        if (pair.substr(0, eq) == name) {
            if (eq == std::string_view::npos) return std::string();
            return percent_decode(pair.substr(eq + 1));
        }
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

// Expects the head without the blank line that ends it: a last CRLF after the final header is
// accepted, but a second one would be read as an empty header line and refused.
std::variant<HttpHead, HttpRefusal> parse_http_head(std::string_view head) {
    HttpHead out;
    std::size_t line_end = head.find("\r\n");
    const std::string_view request_line = head.substr(0, line_end);
    head = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);

    // method SP request-target SP HTTP-version
    const std::size_t sp1 = request_line.find(' ');
    const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : request_line.find(' ', sp1 + 1);
    // Exactly two spaces are allowed. "GET /a b HTTP/1.1" has a third and is refused, rather than
    // guessing where the target ends.
    if (sp2 == std::string_view::npos || request_line.find(' ', sp2 + 1) != std::string_view::npos)
        return bad("the request line is malformed");
    const std::string_view method = request_line.substr(0, sp1);
    const std::string_view target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = request_line.substr(sp2 + 1);
    if (!is_token(method)) return bad("the request method is malformed");
    if (version == "HTTP/1.0")
        out.http_1_1 = false;
    else if (version != "HTTP/1.1")
        return HttpRefusal{505, "only HTTP/1.0 and HTTP/1.1 are spoken here"};
    if (target.empty() || target.front() != '/') return bad("the request target must be a path");
    // The cast matters where char is signed: bytes from 0x80 up would be negative there and be
    // refused as control characters.
    for (char c : target)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return bad("the request target is malformed");
    out.method = std::string(method);
    const std::size_t question = target.find('?');
    // The query is cut off before decoding, so an escaped "%3F" stays part of the path.
    auto path = percent_decode(target.substr(0, question));
    if (!path) return bad("the request path is malformed");
    out.path = std::move(*path);
    if (question != std::string_view::npos) out.query = std::string(target.substr(question + 1));

    bool has_length = false;
    bool has_transfer_encoding = false;
    // A view into the caller's text, which outlives this call; it is judged after the loop, when
    // the whole head has been read.
    std::optional<std::string_view> connection;
    while (!head.empty()) {
        line_end = head.find("\r\n");
        const std::string_view line = head.substr(0, line_end);
        head = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
        if (line.empty()) return bad("a header line is empty");
        // A line starting with a blank once continued the previous header; readers that treat it
        // differently would see different headers.
        if (line.front() == ' ' || line.front() == '\t') return bad("folded header lines are not taken");
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || !is_token(line.substr(0, colon)))
            return bad("a header line is malformed");
        const std::string_view value = trim(line.substr(colon + 1));
        for (char c : value)
            if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f)
                return bad("a header value holds a control character");
        std::string name;
        for (char c : line.substr(0, colon)) name.push_back(lower(c));

        // These headers decide the framing and whether the request is admitted. Two copies could
        // be read in two ways, so a second is refused even when its value is the same. Other
        // headers may repeat, and each copy is stored.
        if (name == "content-length" || name == "transfer-encoding" || name == "origin" ||
            name == "authorization" || name == "host") {
            if (out.header(name)) return bad("the header " + name + " is given twice");
        }
        if (name == "content-length") {
            // Eighteen digits stay below 10^18, which fits in 64 bits, so the sum below cannot
            // wrap. Signs and spaces inside the value are refused by the digit check.
            if (value.empty() || value.size() > 18) return bad("the Content-Length is malformed");
            std::uint64_t length = 0;
            for (char c : value) {
                if (c < '0' || c > '9') return bad("the Content-Length is malformed");
                length = length * 10 + static_cast<std::uint64_t>(c - '0');
            }
            out.content_length = length;
            has_length = true;
        } else if (name == "transfer-encoding") {
            has_transfer_encoding = true;
        } else if (name == "connection") {
            connection = value;
        } else if (name == "expect") {
            if (!equals_ignoring_case(value, "100-continue")) return HttpRefusal{417, "only 100-continue is expected"};
            out.expect_continue = true;
        }
        out.headers.emplace_back(std::move(name), std::string(value));
    }
    // The two headers could give the body different ends, and the next request on the connection
    // would then start in the wrong place. This check comes first so that the pair gets 400 and
    // Transfer-Encoding alone gets 411.
    if (has_transfer_encoding && has_length) return bad("a request with both Content-Length and Transfer-Encoding");
    if (has_transfer_encoding) return HttpRefusal{411, "a request body needs a Content-Length"};
    // HTTP/1.1 keeps the connection unless the client says "close"; HTTP/1.0 closes it unless the
    // client says "keep-alive".
    out.keep_alive = out.http_1_1 ? !(connection && list_has(*connection, "close"))
                                  : (connection && list_has(*connection, "keep-alive"));
    return out;
}

// A status without a case here is sent as "Unknown", so a new one needs its line.
std::string_view http_reason(int status) {
    switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 411: return "Length Required";
        case 413: return "Content Too Large";
        case 417: return "Expectation Failed";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        case 505: return "HTTP Version Not Supported";
        default: return "Unknown";
    }
}

}  // namespace kelvara
