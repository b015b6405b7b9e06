#pragma once
// Where the web view may go. The page has one origin, the program's own
// (kelvara://localhost, or the development server's in a development build);
// every frame stays on it. A link that the page opens in a new window, or that
// is clicked with Ctrl or Shift held, goes to the default browser instead,
// when the opener scope allows its URL (the caller checks that).
#include <optional>
#include <string>
#include <string_view>

namespace kelvara {

// The scheme of the page's own files; the page's origin is
// "{scheme}://{host}".
inline constexpr std::string_view kPageScheme = "kelvara";
inline constexpr std::string_view kPageHost = "localhost";

// "scheme://host[:port]" of an absolute URL, lower-cased, with the default
// port of http and https left out; none when the text is not such a URL.
std::optional<std::string> uri_origin(std::string_view uri);

enum class NavigationVerdict { Load, Refuse, OpenInBrowser };

struct NavigationRequest {
    std::string_view uri;
    bool new_window = false;        // the page asked for a new window
    bool modified_click = false;    // a link clicked with Ctrl or Shift held
};

NavigationVerdict decide_navigation(std::string_view page_origin, const NavigationRequest& request);

}  // namespace kelvara
