#include "config/app_config.h"

#include <array>
#include <cmath>

#ifndef KELVARA_VERSION
#error "KELVARA_VERSION must be defined by the build"
#endif
#ifndef KELVARA_SERVER_ORIGIN
#error "KELVARA_SERVER_ORIGIN must be defined by the build"
#endif
#ifndef KELVARA_DASHBOARD_ORIGIN
#error "KELVARA_DASHBOARD_ORIGIN must be defined by the build"
#endif
#ifndef KELVARA_UPDATE_FEED
#error "KELVARA_UPDATE_FEED must be defined by the build"
#endif
#ifndef KELVARA_UPDATE_PUBLIC_KEY
#error "KELVARA_UPDATE_PUBLIC_KEY must be defined by the build"
#endif
#ifndef KELVARA_PAGE_DEV_SERVER
#define KELVARA_PAGE_DEV_SERVER 0
#endif

namespace kelvara {
namespace {

constexpr std::string_view without_trailing_slashes(std::string_view origin) {
    while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
    return origin;
}

// The version is a constant text; it is read here at compile time, so a malformed
// version stops the build instead of the program.
struct ParsedVersion {
    SemVer version;
    bool ok = false;
};

constexpr ParsedVersion parse_semver(std::string_view text) {
    ParsedVersion out;
    std::array<unsigned, 3> parts{};
    std::size_t part = 0;
    bool digit_seen = false;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            parts[part] = parts[part] * 10 + static_cast<unsigned>(c - '0');
            digit_seen = true;
        } else if (c == '.' && digit_seen && part < 2) {
            ++part;
            digit_seen = false;
        } else {
            return out;
        }
    }
    if (part != 2 || !digit_seen) return out;
    out.version = SemVer{parts[0], parts[1], parts[2]};
    out.ok = true;
    return out;
}

constexpr ParsedVersion kVersion = parse_semver(KELVARA_VERSION);
static_assert(kVersion.ok, "KELVARA_VERSION is not a major.minor.patch version");

constexpr std::string_view kServerOrigin = without_trailing_slashes(KELVARA_SERVER_ORIGIN);
constexpr std::string_view kDashboardOrigin = without_trailing_slashes(KELVARA_DASHBOARD_ORIGIN);
static_assert(!kServerOrigin.empty(), "KELVARA_SERVER_ORIGIN is empty");
static_assert(!kDashboardOrigin.empty(), "KELVARA_DASHBOARD_ORIGIN is empty");

// The feed and the key that every update is verified against: the maker's
// public key, so it may live in the program; the secret half is kept only
// where updates are signed.
constexpr std::string_view kUpdateFeed = KELVARA_UPDATE_FEED;
constexpr std::string_view kUpdatePublicKey = KELVARA_UPDATE_PUBLIC_KEY;
static_assert(!kUpdateFeed.empty() && !kUpdatePublicKey.empty(), "the update feed and key must be set");

std::string policy_text(std::string_view connect_sources) {
    std::string policy;
    auto directive = [&](std::string_view name, std::string_view sources) {
        if (!policy.empty()) policy += "; ";
        policy += name;
        policy += ' ';
        policy += sources;
    };
    directive("default-src", "'self'");
    directive("connect-src", connect_sources);
    directive("script-src", "'self'");
    directive("style-src", "'self' 'unsafe-inline'");
    directive("font-src", "'self'");
    directive("img-src", "'self' data: blob:");
    directive("object-src", "'none'");
    directive("base-uri", "'self'");
    directive("frame-ancestors", "'none'");
    return policy;
}

// The window icon: an accent-coloured disc with a clock's two hands, drawn with
// 4 × 4 samples per pixel for a smooth rim.
WindowIcon draw_window_icon() {
    constexpr int size = 32;
    WindowIcon icon{size, size, std::vector<std::uint8_t>(size * size * 4, 0)};
    constexpr double centre = size / 2.0;
    constexpr double radius = 15.0;
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            int inside = 0;
            for (int sy = 0; sy < 4; ++sy) {
                for (int sx = 0; sx < 4; ++sx) {
                    const double px = x + (sx + 0.5) / 4.0 - centre;
                    const double py = y + (sy + 0.5) / 4.0 - centre;
                    if (std::sqrt(px * px + py * py) <= radius) ++inside;
                }
            }
            if (inside == 0) continue;
            // The hands: up from the centre to twelve, right from the centre to three.
            const bool hand = (x >= 15 && x <= 16 && y >= 7 && y <= 16) || (y >= 15 && y <= 16 && x >= 15 && x <= 23);
            auto* pixel = &icon.rgba[static_cast<std::size_t>((y * size + x) * 4)];
            pixel[0] = 0xff;  // white hands on #ff5c00
            pixel[1] = hand ? 0xff : 0x5c;
            pixel[2] = hand ? 0xff : 0x00;
            pixel[3] = static_cast<std::uint8_t>(inside * 255 / 16);
        }
    }
    return icon;
}

}  // namespace

std::string_view build_server_origin() {
    return kServerOrigin;
}

std::string_view build_dashboard_origin() {
    return kDashboardOrigin;
}

std::string SemVer::to_string() const {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

AppContext build_app_context(const PageFiles& page_files) {
    AppConfig config;
    config.product_name = std::string(product_name);
    config.version = kVersion.version;
    config.identifier = std::string(application_identifier);

    WindowConfig& window = config.main_window;
    window.label = "main";
    window.url = "index.html";
    window.title = std::string(product_name);
    window.inner_size = {440, 700};
    window.min_inner_size = {400, 600};
    window.max_inner_size = {560, 900};

    // The command bridge is a WebKit script message handler and events arrive by
    // function call: neither needs a network origin in "connect-src".
    config.production_policy = policy_text("'self' " + std::string(kServerOrigin));
    config.development_policy = policy_text("'self' https: http://localhost:* http://127.0.0.1:* ws://localhost:*");

    config.deep_link_schemes = {"kelvaratime"};
    config.update_feed.endpoints = {std::string(kUpdateFeed)};
    config.update_feed.public_key = std::string(kUpdatePublicKey);
    config.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
    config.default_window_icon = draw_window_icon();
    config.development = DevelopmentSettings{"http://localhost:1420/", "../dist", KELVARA_PAGE_DEV_SERVER != 0};

    AppContext context;
    context.package = PackageInfo{config.product_name, config.version};
    context.config = std::move(config);
    context.page_files = page_files;
    context.window_permissions = main_window_permissions(kServerOrigin, kDashboardOrigin);
    return context;
}

std::string add_script_hashes(std::string_view policy, const std::vector<std::string_view>& hashes) {
    std::string out;
    std::size_t start = 0;
    while (start <= policy.size()) {
        std::size_t end = policy.find("; ", start);
        if (end == std::string_view::npos) end = policy.size();
        const std::string_view directive = policy.substr(start, end - start);
        if (!out.empty()) out += "; ";
        out += directive;
        if (directive.substr(0, 11) == "script-src " || directive == "script-src") {
            for (std::string_view hash : hashes) {
                out += ' ';
                out += hash;
            }
        }
        start = end + 2;
    }
    return out;
}

std::string html_security_policy(const AppContext& context, std::string_view path) {
    return add_script_hashes(context.config.active_policy(), script_hashes_for(context.page_files, path));
}

}  // namespace kelvara
