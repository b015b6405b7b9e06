/*
 * Pins down what the main window may do: which URLs its web requests and its opener accept, and
 * which commands its page may call. main_window_permissions turns a sync server origin and a
 * dashboard origin into command grants and URL scopes, and a grant refers to its scope by id. URL
 * tests go through web_request_url_granted and opener_url_granted, or through scope_allows for a
 * single scope. Command tests use find_grant, where the command, the window and the page's origin
 * must all match. Fixed origins keep the answers independent of the build, except in the last
 * test, which takes the build's own.
 */
#include "config/permissions.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>

#include "config/app_config.h"

namespace kelvara {
namespace {

// Two different hosts, so that a URL let through by the other one's scope shows in a refused list.
constexpr std::string_view kServer = "https://sync.kelvara.test";
constexpr std::string_view kDashboard = "https://app.kelvara.test";

// Each of `granted` passes `check` under the main window's permissions, and
// each of `refused` fails it.
void expect_only_granted(bool (*check)(const WindowPermissions&, std::string_view),
                         std::initializer_list<std::string_view> granted,
                         std::initializer_list<std::string_view> refused) {
    const WindowPermissions permissions = main_window_permissions(kServer, kDashboard);
    // The URL goes into the failure message, since one call checks many of them.
    for (std::string_view url : granted) EXPECT_TRUE(check(permissions, url)) << url;
    for (std::string_view url : refused) EXPECT_FALSE(check(permissions, url)) << url;
}

TEST(WindowPermissions, WebRequestsReachOnlyTheSyncServerAndTheLoopbackDevServer) {
    expect_only_granted(web_request_url_granted,
                        {
                            "https://sync.kelvara.test/api/v1/auth/login", "https://sync.kelvara.test/",
                            "https://SYNC.Kelvara.TEST/api/v1/pulse?day=2026-01-02", "HTTPS://sync.kelvara.test/x",
                            "http://localhost:3000/api/v1/devices", "http://localhost:3000/",
                        },
                        {
                            // The bare origin has no "/" after it, which "/*" needs.
                            "https://sync.kelvara.test", "https://sync.kelvara.test?x=1",
                            // Other origins, look-alike hosts and hosts hidden behind user info.
                            "https://app.kelvara.test/api/v1/auth/login", "http://sync.kelvara.test/api/v1",
                            "https://sync.kelvara.test:8443/api", "https://sync.kelvara.test.evil.example/api",
                            "https://evil.example/sync.kelvara.test/", "https://sync.kelvara.test@evil.example/",
                            "https://user@sync.kelvara.test/", "https://sync.kelvara.test\\@evil.example/",
                            "https://sync.kelvara.test\\.evil.example/", "http://localhost:3001/api",
                            "http://127.0.0.1:3000/api", "http://localhost:30000/api", "ws://localhost:3000/",
                            "https://sync.kelvara.test/a b", " https://sync.kelvara.test/",
                            "https://sync.kelvara.test/\n", "", "sync.kelvara.test/api", "//sync.kelvara.test/api",
                        });
}

TEST(WindowPermissions, TheOpenerReachesOnlyTheDashboardAndThePrivacyPane) {
    expect_only_granted(opener_url_granted,
                        {
                            "https://app.kelvara.test", "https://app.kelvara.test/",
                            "https://app.kelvara.test/settings/privacy", "http://localhost:3001",
                            "http://localhost:3001/today",
                            "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture",
                            "x-apple.systempreferences:", "X-Apple.SystemPreferences://anything",
                        },
                        {
                            "https://sync.kelvara.test/", "https://example.com/", "http://app.kelvara.test/",
                            "https://app.kelvara.test.evil.example/", "https://app.kelvara.test@evil.example/",
                            "https://app.kelvara.test?next=https://evil.example", "https://app.kelvara.test#x",
                            "http://localhost:3000/", "mailto:someone@example.com", "tel:+15551234567",
                            "file:///etc/passwd", "x-apple.systempreferences", "javascript:alert(1)",
                        });
}

TEST(WindowPermissions, TheBareDashboardOriginNeedsItsOwnEntry) {
    WindowPermissions permissions = main_window_permissions(kServer, kDashboard);
    for (PermissionScope& scope : permissions.scopes) {
        // Takes away the bare dashboard origin, which must be the first allowed entry;
        // ScopesHoldTheirEntriesInOrder checks that order.
        if (scope.id == kScopeOpenUrl) scope.allow.erase(scope.allow.begin());
    }
    EXPECT_FALSE(opener_url_granted(permissions, "https://app.kelvara.test"));
    EXPECT_TRUE(opener_url_granted(permissions, "https://app.kelvara.test/today"));
}

TEST(WindowPermissions, DenyEntriesWinOverAllowEntries) {
    // An id, then the allowed entries, then the denied ones; an entry is a URL pattern and a
    // comment. "/private/x" fits both patterns, so a match in the allowed list must not settle the
    // answer by itself.
    PermissionScope scope{9, {{"https://a.test/*", ""}}, {{"https://a.test/private/*", ""}}};
    EXPECT_TRUE(scope_allows(scope, "https://a.test/public"));
    EXPECT_FALSE(scope_allows(scope, "https://a.test/private/x"));
}

TEST(WindowPermissions, ScopesHoldTheirEntriesInOrder) {
    const WindowPermissions permissions = main_window_permissions("https://sync.kelvara.test/", kDashboard);
    // Walks the ids as a run of consecutive numbers, so an id put between these two needs a scope
    // with the same two entries.
    for (int id = kScopeWebFetch; id <= kScopeWebFetchCancelBody; ++id) {
        const PermissionScope* scope = find_scope(permissions, id);
        ASSERT_NE(scope, nullptr) << id;
        ASSERT_EQ(scope->allow.size(), 2u);
        // A trailing "/" on the configured origin does not double up.
        EXPECT_EQ(scope->allow[0].url, "https://sync.kelvara.test/*");
        EXPECT_EQ(scope->allow[1].url, "http://localhost:3000/*");
        EXPECT_TRUE(scope->deny.empty());
    }
    const PermissionScope* opener = find_scope(permissions, kScopeOpenUrl);
    ASSERT_NE(opener, nullptr);
    std::vector<std::string> urls;
    std::size_t comments = 0;
    for (const ScopeEntry& entry : opener->allow) {
        urls.push_back(entry.url);
        if (!entry.comment.empty()) ++comments;
    }
    // The order counts: TheBareDashboardOriginNeedsItsOwnEntry removes the first entry by its
    // position.
    EXPECT_EQ(urls, (std::vector<std::string>{"https://app.kelvara.test", "https://app.kelvara.test/*",
                                              "http://localhost:3001", "http://localhost:3001/*",
                                              "x-apple.systempreferences:*"}));
    EXPECT_EQ(comments, 3u);
    // The five fetch scopes and the opener's.
    EXPECT_EQ(permissions.scopes.size(), 6u);
    EXPECT_TRUE(permissions.denied.empty());
}

TEST(WindowPermissions, GrantsPerAreaAndScopesOfTheNetworkCommands) {
    const WindowPermissions permissions = main_window_permissions(kServer, kDashboard);
    // The sum of the counts per area below, so a grant added or removed changes both figures.
    EXPECT_EQ(permissions.grants.size(), 121u);
    std::map<std::string, int> per_area;
    for (const PermissionGrant& grant : permissions.grants) {
        ++per_area[grant.area];
        EXPECT_EQ(grant.window, "main");
        EXPECT_EQ(grant.origin, PageOrigin::Local);
    }
    const std::map<std::string, int> expected = {
        {"app", 8},       {"autostart", 3}, {"deep-link", 1}, {"event", 4},     {"http", 5},
        {"image", 5},     {"log", 1},       {"menu", 22},     {"notification", 3}, {"opener", 1},
        {"os", 7},        {"path", 8},      {"process", 1},   {"resources", 1}, {"tray", 12},
        {"updater", 4},   {"webview", 4},   {"window-state", 3}, {"window", 28},
    };
    // Comparing whole maps also catches an area that is missing from the expected list.
    EXPECT_EQ(per_area, expected);

    // These six are all the grants of the http and opener areas, 5 + 1 in the counts above. A new
    // command there must be listed here with its scope, or the loop below expects it to have none.
    const std::map<std::string, int> scoped = {
        {"plugin:http|fetch", kScopeWebFetch},
        {"plugin:http|fetch_cancel", kScopeWebFetchCancel},
        {"plugin:http|fetch_send", kScopeWebFetchSend},
        {"plugin:http|fetch_read_body", kScopeWebFetchReadBody},
        {"plugin:http|fetch_cancel_body", kScopeWebFetchCancelBody},
        {"plugin:opener|open_url", kScopeOpenUrl},
    };
    for (const PermissionGrant& grant : permissions.grants) {
        const auto it = scoped.find(grant.command());
        if (it == scoped.end()) {
            EXPECT_FALSE(grant.scope.has_value()) << grant.command();
        } else {
            // A grant that lost its scope fails here too, since an empty optional equals no
            // number.
            EXPECT_EQ(grant.scope, it->second) << grant.command();
        }
    }
}

TEST(WindowPermissions, ThePageCallsWhatItUsesAndNothingThatChangesTheDesktop) {
    const WindowPermissions permissions = main_window_permissions(kServer, kDashboard);
    const std::string_view granted[] = {
        "plugin:autostart|enable",       "plugin:autostart|disable",      "plugin:autostart|is_enabled",
        "plugin:event|listen",           "plugin:event|unlisten",         "plugin:http|fetch",
        "plugin:log|log",                "plugin:notification|notify",    "plugin:notification|request_permission",
        "plugin:notification|is_permission_granted", "plugin:opener|open_url", "plugin:process|restart",
        "plugin:updater|check",          "plugin:updater|download_and_install",
        "plugin:window|internal_toggle_maximize",
    };
    for (std::string_view command : granted) {
        // Looked up as the main window showing a local page, the one pairing that the grants are
        // made out for.
        EXPECT_NE(find_grant(permissions, command, "main", PageOrigin::Local), nullptr) << command;
    }
    // The neighbours of granted commands are here on purpose: restart is granted but exit is not,
    // and open_url is granted but open_path is not. The empty name must not act as a wildcard.
    const std::string_view refused[] = {
        "plugin:global-shortcut|register", "plugin:global-shortcut|unregister_all", "plugin:process|exit",
        "plugin:window|hide",              "plugin:window|close",                   "plugin:window|set_size",
        "plugin:window|show",              "plugin:window|set_focus",               "plugin:webview|create_webview",
        "plugin:opener|open_path",         "plugin:opener|reveal_item_in_dir",      "plugin:deep-link|register",
        "plugin:deep-link|is_registered",  "plugin:os|hostname",                    "plugin:notification|show",
        "plugin:notification|cancel",      "start_timer",                           "",
    };
    for (std::string_view command : refused) {
        EXPECT_EQ(find_grant(permissions, command, "main", PageOrigin::Local), nullptr) << command;
    }
    // Another window, or a page from anywhere but the program's own files, gets nothing.
    EXPECT_EQ(find_grant(permissions, "plugin:log|log", "other", PageOrigin::Local), nullptr);
    // The command is granted to the main window, so the page's origin alone decides this refusal.
    EXPECT_EQ(find_grant(permissions, "plugin:log|log", "main", PageOrigin::Remote), nullptr);
}

TEST(WindowPermissions, TheBuiltContextUsesThisBuildsOrigins) {
    const AppContext context = build_app_context(PageFiles{});
    const std::string server(build_server_origin());
    EXPECT_TRUE(web_request_url_granted(context.window_permissions, server + "/api/v1/privacy/rules"));
    EXPECT_TRUE(opener_url_granted(context.window_permissions, build_dashboard_origin()));
    // The opener may open the dashboard, but web requests may not reach it. This needs a build
    // whose server and dashboard origins differ.
    EXPECT_FALSE(web_request_url_granted(context.window_permissions, std::string(build_dashboard_origin()) + "/x"));
}

}  // namespace
}  // namespace kelvara
