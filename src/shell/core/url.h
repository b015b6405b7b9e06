#pragma once
// URL parsing after the WHATWG URL standard, for the URLs this program reads:
// its own link scheme ("kelvaratime") and other non-special schemes. Debian 12
// carries no WHATWG parser for C++, and the parsers it does carry (curl's URL
// API, GLib's GUri) follow RFC 3986: they refuse "kelvaratime:focus/start",
// keep tabs inside the text and lower-case hosts differently, which would
// change what a link does.
//
// What follows the standard exactly: leading and trailing C0 controls and
// spaces are cut, every tab and newline inside is removed, the scheme is
// lower-cased, user info is skipped, a port must be digits up to 65535, hosts
// are opaque (kept as written, percent-encoded, refused on a forbidden host
// code point), "." and ".." path segments are resolved, and path, query and
// fragment are percent-encoded with their sets. URLs of the special schemes
// (http, https, ws, wss, ftp, file) are not parsed: `parse_url` gives none
// for them, and `url_scheme` still tells their scheme.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvara {

struct Url {
    std::string scheme;               // lower case
    std::optional<std::string> host;  // serialised host; none when the URL has no authority
    std::optional<std::uint16_t> port;
    std::string path;                 // the URL's path name: the opaque path, or "/" + each segment
    bool opaque_path = false;
    std::optional<std::string> query;     // without "?"
    std::optional<std::string> fragment;  // without "#"
};

// The scheme of an absolute URL (lower case), or none when the text does not
// start with one.
std::optional<std::string> url_scheme(std::string_view input);

bool is_special_scheme(std::string_view scheme);

// None when the text is not a valid URL, or when its scheme is special.
std::optional<Url> parse_url(std::string_view input);

// application/x-www-form-urlencoded pairs of a query: split at "&" (empty
// parts skipped), name and value split at the first "=", "+" read as a blank,
// percent escapes decoded to bytes.
std::vector<std::pair<std::string, std::string>> form_urlencoded_pairs(std::string_view query);

}  // namespace kelvara
