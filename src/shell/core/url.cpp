/*
 * Parses URLs with non-special schemes into their parts and splits form-encoded query strings into
 * pairs. parse_url cleans the text, cuts off the scheme, and then takes one of three routes: an
 * authority after "//", a path after a single "/", or an opaque path. Each route leaves `pos` at
 * "?", "#" or the end, which is where parse_query_and_fragment takes over. Parts are
 * percent-encoded as they are read, each with its own EncodeSet. Failure is an empty optional
 * without a reason.
 */
#include "shell/core/url.h"

#include <arpa/inet.h>

#include <array>

#include "support/unicode.h"

namespace kelvara {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Only for characters that passed is_hex; anything else gives a meaningless number.
int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The standard's input clean-up: C0 controls and spaces cut from both ends,
// ASCII tab and newline removed everywhere.
std::string preprocess(std::string_view raw) {
    // The casts to unsigned char matter where char is signed: a byte from 0x80 up would otherwise
    // be negative and be trimmed like a control character.
    std::size_t begin = 0;
    std::size_t end = raw.size();
    while (begin < end && static_cast<unsigned char>(raw[begin]) <= 0x20) ++begin;
    while (end > begin && static_cast<unsigned char>(raw[end - 1]) <= 0x20) --end;
    std::string out;
    out.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i)
        if (raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r') out.push_back(raw[i]);
    return out;
}

enum class EncodeSet { C0Control, Fragment, Query, Path };

// Controls and bytes above 0x7E are encoded in all four sets. "%" is in none of them, so an escape
// already in the input stays as it is: "%20" does not become "%2520".
bool in_set(unsigned char c, EncodeSet set) {
    if (c < 0x20 || c > 0x7E) return true;
    switch (set) {
        case EncodeSet::C0Control:
            return false;
        case EncodeSet::Fragment:
            return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        case EncodeSet::Query:
            return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
        case EncodeSet::Path:
            return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '^' || c == '`' ||
                   c == '{' || c == '}';
    }
    return false;
}

// Works byte by byte, so a two-byte UTF-8 character gives two escapes: C3 A9 becomes "%C3%A9". The
// unsigned copy keeps c >> 4 within the table, 0 to 15.
void append_encoded(std::string& out, char ch, EncodeSet set) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    const auto c = static_cast<unsigned char>(ch);
    if (!in_set(c, set)) {
        out.push_back(ch);
        return;
    }
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
}

std::string encode(std::string_view s, EncodeSet set) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) append_encoded(out, c, set);
    return out;
}

bool equals_ascii_ci(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

// Escaped dots count as dots, so "%2E%2e" climbs a level in parse_path just as ".." does.
bool is_single_dot(std::string_view s) { return s == "." || equals_ascii_ci(s, "%2e"); }
bool is_double_dot(std::string_view s) {
    return s == ".." || equals_ascii_ci(s, ".%2e") || equals_ascii_ci(s, "%2e.") || equals_ascii_ci(s, "%2e%2e");
}

bool is_forbidden_host_code_point(char c) {
    switch (c) {
        case '\0': case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
        case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

// Host parsing for a non-special URL: an IPv6 address in brackets, or an opaque host.
std::optional<std::string> parse_host(std::string_view input) {
    if (!input.empty() && input.front() == '[') {
        if (input.size() < 2 || input.back() != ']') return std::nullopt;
        // inet_pton needs a terminated string, hence the copy. Going through the binary form and
        // back gives one spelling per address: "[0:0:0:0:0:0:0:1]" becomes "[::1]".
        const std::string inner(input.substr(1, input.size() - 2));
        unsigned char address[16];
        if (inet_pton(AF_INET6, inner.c_str(), address) != 1) return std::nullopt;
        char text[INET6_ADDRSTRLEN];
        if (!inet_ntop(AF_INET6, address, text, sizeof text)) return std::nullopt;
        return "[" + std::string(text) + "]";
    }
    for (char c : input)
        if (is_forbidden_host_code_point(c)) return std::nullopt;
    return encode(input, EncodeSet::C0Control);
}

// Path state from `pos` (just after a leading "/", or at the path's first
// character) up to "?", "#" or the end. Returns where it stopped.
std::size_t parse_path(const std::string& in, std::size_t pos, std::vector<std::string>& segments) {
    // Collects one segment until a delimiter and then decides what it does to the list.
    // "a/./b/../c" pushes a, skips ".", pushes b, drops it at ".." and pushes c, which joins to
    // "/a/c".
    std::string buffer;
    for (;; ++pos) {
        const bool end = pos >= in.size();
        const char c = end ? '\0' : in[pos];
        if (end || c == '/' || c == '?' || c == '#') {
            if (is_double_dot(buffer)) {
                // ".." with no segment left is ignored, so a path cannot climb above its root.
                if (!segments.empty()) segments.pop_back();
                // A dot segment at the end of the path leaves an empty segment that keeps the
                // final slash: "a/b/.." gives "a" and "", joined to "/a/".
                if (end || c != '/') segments.emplace_back();
            } else if (is_single_dot(buffer)) {
                if (end || c != '/') segments.emplace_back();
            } else {
                segments.push_back(buffer);
            }
            buffer.clear();
            if (end || c != '/') return pos;
            continue;
        }
        append_encoded(buffer, c, EncodeSet::Path);
    }
}

// Query and fragment after the path: `pos` is at "?", "#" or the end.
void parse_query_and_fragment(const std::string& in, std::size_t pos, Url& url) {
    if (pos < in.size() && in[pos] == '?') {
        // The first "#" ends the query, and a "?" after it belongs to the fragment: "?b#c?d" gives
        // the query "b" and the fragment "c?d".
        const std::size_t hash = in.find('#', pos + 1);
        const std::size_t stop = hash == std::string::npos ? in.size() : hash;
        url.query = encode(std::string_view(in).substr(pos + 1, stop - pos - 1), EncodeSet::Query);
        pos = stop;
    }
    if (pos < in.size() && in[pos] == '#')
        url.fragment = encode(std::string_view(in).substr(pos + 1), EncodeSet::Fragment);
}

std::string join_segments(const std::vector<std::string>& segments) {
    std::string out;
    for (const auto& s : segments) {
        out.push_back('/');
        out += s;
    }
    return out;
}

// Scheme state: the scheme's length, or none when the text has no scheme.
std::optional<std::size_t> scheme_length(const std::string& in) {
    if (in.empty() || !is_alpha(in[0])) return std::nullopt;
    std::size_t i = 1;
    while (i < in.size() && (is_alpha(in[i]) || is_digit(in[i]) || in[i] == '+' || in[i] == '-' || in[i] == '.')) ++i;
    // Without the colon there is no scheme, however well the characters before it fit.
    if (i >= in.size() || in[i] != ':') return std::nullopt;
    return i;
}

}  // namespace

// Compares exactly, so the scheme must be in lower case already, as both callers below make it.
bool is_special_scheme(std::string_view scheme) {
    static constexpr std::array<std::string_view, 6> kSpecial = {"ftp", "file", "http", "https", "ws", "wss"};
    for (auto s : kSpecial)
        if (s == scheme) return true;
    return false;
}

std::optional<std::string> url_scheme(std::string_view input) {
    const std::string in = preprocess(input);
    const auto length = scheme_length(in);
    if (!length) return std::nullopt;
    std::string scheme = in.substr(0, *length);
    for (char& c : scheme) c = ascii_lower(c);
    return scheme;
}

// Returns none for a missing scheme, a special scheme, or a host or port that does not parse.
std::optional<Url> parse_url(std::string_view input) {
    const std::string in = preprocess(to_valid_utf8(input));
    const auto length = scheme_length(in);
    if (!length) return std::nullopt;
    Url url;
    url.scheme = in.substr(0, *length);
    for (char& c : url.scheme) c = ascii_lower(c);
    if (is_special_scheme(url.scheme)) return std::nullopt;

    std::size_t pos = *length + 1;
    std::vector<std::string> segments;

    // `pos` may equal in.size() here, as for "x:"; compare accepts that position and finds no
    // match.
    if (in.compare(pos, 2, "//") == 0) {
        // Authority: up to "/", "?", "#"; user info ends at the last "@".
        pos += 2;
        std::size_t end = in.find_first_of("/?#", pos);
        if (end == std::string::npos) end = in.size();
        std::string_view authority = std::string_view(in).substr(pos, end - pos);
        if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
            authority.remove_prefix(at + 1);
            if (authority.empty()) return std::nullopt;  // credentials with no host
        }
        // Host and port: a ":" outside brackets starts the port.
        std::size_t colon = std::string_view::npos;
        // Colons inside brackets belong to an IPv6 address: in "[::1]:80" only the last one starts
        // the port.
        bool in_brackets = false;
        for (std::size_t i = 0; i < authority.size(); ++i) {
            if (authority[i] == '[') in_brackets = true;
            else if (authority[i] == ']') in_brackets = false;
            else if (authority[i] == ':' && !in_brackets) {
                colon = i;
                break;
            }
        }
        const std::string_view host_text = authority.substr(0, colon);
        if (colon != std::string_view::npos) {
            if (host_text.empty()) return std::nullopt;
            const std::string_view port_text = authority.substr(colon + 1);
            std::uint32_t port = 0;
            for (char c : port_text) {
                if (!is_digit(c)) return std::nullopt;
                port = port * 10 + static_cast<std::uint32_t>(c - '0');
                // Testing after every digit keeps the value at 65535 or less before the next
                // multiplication, so a long run of digits cannot overflow the 32-bit number.
                if (port > 65535) return std::nullopt;
            }
            if (!port_text.empty()) url.port = static_cast<std::uint16_t>(port);
        }
        auto host = parse_host(host_text);
        if (!host) return std::nullopt;
        url.host = std::move(*host);
        pos = end;
        if (pos < in.size() && in[pos] == '/') pos = parse_path(in, pos + 1, segments);
        url.path = join_segments(segments);
    } else if (pos < in.size() && in[pos] == '/') {
        pos = parse_path(in, pos + 1, segments);
        url.path = join_segments(segments);
    } else {
        // Opaque path: everything up to "?" or "#".
        url.opaque_path = true;
        // The text is not split at "/", so dot segments stay: "x:a/../b" keeps the path "a/../b".
        for (; pos < in.size() && in[pos] != '?' && in[pos] != '#'; ++pos) {
            if (in[pos] == ' ') {
                // Only a space directly before "?" or "#" is encoded; the others stay literal.
                // "x:a b ?q" gives the path "a b%20".
                const bool before_query = pos + 1 < in.size() && (in[pos + 1] == '?' || in[pos + 1] == '#');
                url.path += before_query ? "%20" : " ";
            } else {
                append_encoded(url.path, in[pos], EncodeSet::C0Control);
            }
        }
    }
    parse_query_and_fragment(in, pos, url);
    return url;
}

// Splits first and decodes afterwards, so an escaped "%26" or "%3D" ends up inside a name or value
// and does not act as a separator. Order and repeated names are kept.
std::vector<std::pair<std::string, std::string>> form_urlencoded_pairs(std::string_view query) {
    auto decode = [](std::string_view s) {
        std::string out;
        out.reserve(s.size());
        for (std::size_t i = 0; i < s.size(); ++i) {
            if (s[i] == '+') {
                out.push_back(' ');
            } else if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
                out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
                i += 2;
            } else {
                out.push_back(s[i]);
            }
        }
        return out;
    };
    std::vector<std::pair<std::string, std::string>> pairs;
    std::size_t start = 0;
    // `start` may equal the size, where substr gives an empty part that is skipped. The last part
    // sets `start` to size + 1, which ends the loop.
    while (start <= query.size()) {
        std::size_t amp = query.find('&', start);
        if (amp == std::string_view::npos) amp = query.size();
        const std::string_view part = query.substr(start, amp - start);
        if (!part.empty()) {
            // The first "=" separates: "a=b=c" gives "a" and "b=c". A part without one, such as
            // "a", gets an empty value.
            const std::size_t eq = part.find('=');
            if (eq == std::string_view::npos)
                pairs.emplace_back(decode(part), std::string());
            else
                pairs.emplace_back(decode(part.substr(0, eq)), decode(part.substr(eq + 1)));
        }
        start = amp + 1;
    }
    return pairs;
}

}  // namespace kelvara
