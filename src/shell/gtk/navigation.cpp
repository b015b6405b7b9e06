/*
 * Reduces a URI to a plain origin string and judges a navigation by whether that string equals the
 * page's own. The comparison is exact text, so page_origin must already have the form that
 * uri_origin yields.
 */
#include "shell/gtk/navigation.h"

#include <glib.h>

namespace kelvara {

std::optional<std::string> uri_origin(std::string_view uri) {
    const std::string text(uri);
    GUri* parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!parsed) return std::nullopt;
    std::optional<std::string> origin;
    const char* scheme = g_uri_get_scheme(parsed);
    const char* host = g_uri_get_host(parsed);
    if (scheme && host && *host) {
        std::string out = scheme;
        out += "://";
        out += host;
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        const int port = g_uri_get_port(parsed);
        const bool default_port = (port == 80 && out.starts_with("http://")) || (port == 443 && out.starts_with("https://"));
        if (port > 0 && !default_port) {
            out += ':';
            out += std::to_string(port);
        }
        origin = std::move(out);
    }
    g_uri_unref(parsed);
    return origin;
}

NavigationVerdict decide_navigation(std::string_view page_origin, const NavigationRequest& request) {
    const auto origin = uri_origin(request.uri);
    // A URI that does not parse or has no host gives no origin, so it counts as foreign.
    const bool own = origin && *origin == page_origin;
    // Tested before the plain own-origin case, so the page's own address never opens a second
    // window.
    if (request.new_window || request.modified_click)
        return own ? NavigationVerdict::Refuse : NavigationVerdict::OpenInBrowser;
    if (own) return NavigationVerdict::Load;
    // A frame the page makes for itself inherits the page's origin.
    if (request.uri == "about:blank" || request.uri == "about:srcdoc") return NavigationVerdict::Load;
    return NavigationVerdict::Refuse;
}

}  // namespace kelvara
