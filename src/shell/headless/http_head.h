#pragma once
// The head of an HTTP/1.x request as the command bridge reads it: strictly, so
// that two readers of the same bytes can never disagree about where a request
// ends. A body is framed only by one Content-Length; Transfer-Encoding is not
// taken (411 alone, 400 beside a Content-Length), nor two Content-Length
// headers, even equal ones. Header lines folded onto the next line, a space
// before the colon, or control characters in a value are refused, as are
// repeated Origin, Authorization or Host headers (the bridge decides on them).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kelvara {

struct HttpHead {
    std::string method;
    std::string path;   // percent-decoded, without the query
    std::string query;  // as sent, after the "?"
    bool http_1_1 = true;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, values trimmed
    std::uint64_t content_length = 0;
    bool keep_alive = true;       // HTTP/1.1 without "Connection: close"
    bool expect_continue = false; // "Expect: 100-continue"

    // The value of the header (name in lower case), if it was sent.
    const std::string* header(std::string_view lower_name) const;
    // The value of the query parameter, percent-decoded ("+" stays), if given.
    std::optional<std::string> query_param(std::string_view name) const;
};

struct HttpRefusal {
    int status;
    std::string text;
};

// Reads the bytes of a request head without its closing blank line: the
// request line and the header lines, each ended by CRLF but the last.
std::variant<HttpHead, HttpRefusal> parse_http_head(std::string_view head);

// The standard reason phrase of the statuses the bridge answers.
std::string_view http_reason(int status);

}  // namespace kelvara
