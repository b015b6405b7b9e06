/*
 * Checks the configuration that build_app_context assembles and the way page files and script
 * hashes are served with it. Tests of constants, policies and the update key pass an empty
 * PageFiles, so they need no built page. The hash test hands in small lists of its own. The last
 * test reads the page embedded in the program and skips itself when there is none; it decompresses
 * the files and computes the script hashes afresh with OpenSSL, so a table that no longer fits its
 * scripts shows as a mismatch.
 */
#include "config/app_config.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <regex>
#include <string>

namespace kelvara {
namespace {

// Builds a Content-Security-Policy hash source: the SHA-256 of the bytes as given, in base64,
// within single quotes. The 32-byte digest gives 44 base64 characters, so the result is 8 + 44 + 1
// = 53 characters long, the length the embedded page test expects.
std::string hash_source(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr), 1);
    // EVP_EncodeBlock adds a NUL after the text, which its return value leaves out. SHA-256 needs
    // 44 + 1 bytes here; a 48-byte digest would already need 65 and overrun the buffer.
    std::array<unsigned char, 64> text{};
    const int written = EVP_EncodeBlock(text.data(), digest.data(), static_cast<int>(length));
    return "'sha256-" + std::string(reinterpret_cast<const char*>(text.data()), static_cast<std::size_t>(written)) +
           "'";
}

TEST(AppConfig, IdentityWindowAndExtensionSettings) {
    const AppContext context = build_app_context(PageFiles{});
    const AppConfig& config = context.config;
    EXPECT_EQ(config.product_name, "Kelvara Time");
    // The parentheses around the braces keep the commas inside them from splitting the macro's
    // arguments.
    EXPECT_EQ(config.version, (SemVer{0, 5, 0}));
    EXPECT_EQ(config.version.to_string(), "0.5.0");
    EXPECT_EQ(config.identifier, "com.timekelvara.desktop");
    EXPECT_EQ(context.package.name, "Kelvara Time");
    EXPECT_EQ(context.package.version, config.version);

    const WindowConfig& window = config.main_window;
    EXPECT_EQ(window.label, "main");
    EXPECT_EQ(window.url, "index.html");
    EXPECT_EQ(window.title, "Kelvara Time");
    EXPECT_EQ(window.inner_size, (LogicalSize{440, 700}));
    EXPECT_EQ(window.min_inner_size, (LogicalSize{400, 600}));
    EXPECT_EQ(window.max_inner_size, (LogicalSize{560, 900}));
    EXPECT_TRUE(window.resizable);
    EXPECT_FALSE(window.maximizable);
    EXPECT_FALSE(window.devtools);
    EXPECT_FALSE(window.incognito);
    EXPECT_FALSE(window.drag_drop_enabled);
    EXPECT_FALSE(window.zoom_hotkeys_enabled);
    EXPECT_FALSE(window.skip_taskbar);
    EXPECT_TRUE(window.visible);

    EXPECT_EQ(config.deep_link_schemes, std::vector<std::string>{"kelvaratime"});
    ASSERT_EQ(config.update_feed.endpoints.size(), 1u);
    EXPECT_EQ(config.update_feed.endpoints[0], std::string(build_dashboard_origin()) + "/api/updates/latest.json");
    EXPECT_EQ(config.update_feed.public_key.size(), 152u);
    EXPECT_EQ(config.icons.size(), 5u);
    EXPECT_EQ(config.default_window_icon.width, 32);
    EXPECT_EQ(config.default_window_icon.height, 32);
    // Four bytes a pixel: 32 * 32 * 4 = 4096.
    EXPECT_EQ(config.default_window_icon.rgba.size(), 4096u);
    EXPECT_EQ(config.development.dev_url, "http://localhost:1420/");
    EXPECT_EQ(config.development.frontend_dist, "../dist");
}

TEST(AppConfig, ThePublicKeyIsAMinisignKeyFile) {
    const std::string& key = build_app_context(PageFiles{}).config.update_feed.public_key;
    // Four characters decode to three bytes, so a buffer as long as the key is more than enough:
    // 152 characters give at most 114 bytes.
    std::string file(key.size(), '\0');
    const int decoded = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(file.data()),
                                        reinterpret_cast<const unsigned char*>(key.data()), static_cast<int>(key.size()));
    // A malformed key gives -1. Stopping here keeps that from being cast to a huge size in the
    // resize below.
    ASSERT_GT(decoded, 0);
    // EVP_DecodeBlock counts the padding's bytes too.
    const std::size_t padding = key.size() - key.find_last_not_of('=') - 1;
    // Each "=" leaves one zero byte at the end. Kept, those bytes would be counted into the second
    // line and break the length of 57.
    file.resize(static_cast<std::size_t>(decoded) - padding);
    // Two lines: the untrusted comment naming the key id, then "Ed" + key id + key in base64.
    EXPECT_EQ(file.rfind("untrusted comment: minisign public key ", 0), 0u) << file;
    const std::size_t newline = file.find('\n');
    ASSERT_NE(newline, std::string::npos);
    EXPECT_EQ(file.substr(newline + 1, 3), "RWT");  // base64 of "Ed" plus the id's first byte's top bits
    EXPECT_EQ(file.size() - newline - 1, 57u);      // 56 base64 characters of 42 bytes, then the line end
}

TEST(AppConfig, PoliciesHoldTheirNineDirectivesInOrder) {
    const AppConfig config = build_app_context(PageFiles{}).config;
    const std::string server(build_server_origin());
    // Compared as one string, so a changed order, a lost directive or a stray space fails as well.
    EXPECT_EQ(config.production_policy,
              "default-src 'self'; connect-src 'self' " + server +
                  "; script-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self'; "
                  "img-src 'self' data: blob:; object-src 'none'; base-uri 'self'; frame-ancestors 'none'");
    // Differs from the production policy in connect-src alone, which names local addresses and
    // https: in place of the one server.
    EXPECT_EQ(config.development_policy,
              "default-src 'self'; connect-src 'self' https: http://localhost:* http://127.0.0.1:* ws://localhost:*; "
              "script-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self'; img-src 'self' data: blob:; "
              "object-src 'none'; base-uri 'self'; frame-ancestors 'none'");
}

TEST(AppConfig, HashesJoinOnlyTheScriptSources) {
    // The hashes go to the end of script-src, before its semicolon. The neighbouring directives
    // hold 'self' too and must stay as they are.
    EXPECT_EQ(add_script_hashes("default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'",
                                {"'sha256-a='", "'sha256-b='"}),
              "default-src 'self'; script-src 'self' 'sha256-a=' 'sha256-b='; style-src 'self' 'unsafe-inline'");
    // Without hashes the policy comes back unchanged, with no space added at its end.
    EXPECT_EQ(add_script_hashes("script-src 'self'", {}), "script-src 'self'");

    // Global hashes apply to every HTML file, per-file hashes to theirs alone.
    constexpr std::string_view global[] = {"'sha256-module='"};
    constexpr std::string_view index_only[] = {"'sha256-inline='"};
    const PageScriptHashes per_file[] = {{"/index.html", index_only}};
    // No page files are given: the policies are made from the two hash lists alone.
    const AppContext context = build_app_context(PageFiles{{}, global, per_file});
    const std::string index_policy = html_security_policy(context, "/index.html");
    const std::string other_policy = html_security_policy(context, "/other.html");
    // The text on both sides is part of the search, so an extra, missing or misordered hash in the
    // directive fails it.
    EXPECT_NE(index_policy.find("; script-src 'self' 'sha256-module=' 'sha256-inline='; style-src"),
              std::string::npos)
        << index_policy;
    // A path without an entry of its own still gets the global hash.
    EXPECT_NE(other_policy.find("; script-src 'self' 'sha256-module='; style-src"), std::string::npos)
        << other_policy;
}

TEST(AppConfig, DamagedPageDataIsReportedNotServed) {
    constexpr unsigned char garbage[] = {0x1b, 0xff, 0x00, 0x42};
    // Four bytes that claim to hold 100. The failure must come back as an error naming the path,
    // not as partial content.
    const PageFile file{"/index.html", "text/html", garbage, 100};
    const auto content = decompress_page_file(file);
    ASSERT_FALSE(content.has_value());
    EXPECT_EQ(content.error(), "the embedded page file /index.html is damaged");
}

// The table built from the page: every file decompresses to its recorded size,
// and the hashes are those of the scripts that index.html carries and loads.
TEST(EmbeddedPage, FilesDecompressAndHashesMatchTheScripts) {
    const PageFiles files = embedded_page_files();
    if (files.files.empty()) GTEST_SKIP() << "built without the page (KELVARA_PAGE=OFF)";

    for (const PageFile& file : files.files) {
        const auto content = decompress_page_file(file);
        ASSERT_TRUE(content.has_value()) << file.path;
        EXPECT_EQ(content->size(), file.size) << file.path;
        // A file that does not shrink may grow a little when compressed; up to 15 bytes are let
        // pass.
        EXPECT_LT(file.compressed.size(), file.size + 16) << file.path;
    }

    const PageFile* index = find_page_file(files, "/index.html");
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(index->mime_type, "text/html");
    const std::string html = decompress_page_file(*index).value();
    EXPECT_NE(html.find("<title>Kelvara Time</title>"), std::string::npos);
    EXPECT_NE(html.find("<div id=\"root\"></div>"), std::string::npos);

    std::smatch inline_script;
    // The bare tag matches the inline script, since the module's tag has attributes. The text may
    // hold no "<", so such a character in the inline script would make this search fail.
    ASSERT_TRUE(std::regex_search(html, inline_script, std::regex("<script>([^<]*)</script>")));
    std::smatch module_script;
    ASSERT_TRUE(std::regex_search(html, module_script, std::regex("<script type=\"module\"[^>]* src=\"([^\"]+)\"")));
    // The pre-paint script runs before the module script and the stylesheet.
    EXPECT_LT(inline_script.position(0), module_script.position(0));
    EXPECT_LT(static_cast<std::size_t>(module_script.position(0)), html.find("<link rel=\"stylesheet\""));

    // The src attribute serves as the lookup path unchanged, so the page must name its module just
    // as the table does.
    const PageFile* script = find_page_file(files, module_script[1].str());
    ASSERT_NE(script, nullptr);
    EXPECT_EQ(script->mime_type, "text/javascript");
    const std::string script_text = decompress_page_file(*script).value();

    ASSERT_EQ(files.global_script_hashes.size(), 1u);
    EXPECT_EQ(files.global_script_hashes[0], hash_source(script_text));
    const auto index_hashes = script_hashes_for(files, "/index.html");
    // The one global hash and the page's own, which comes second.
    ASSERT_EQ(index_hashes.size(), 2u);
    // The browser hashes exactly what stands between the tags, so spaces and line ends count.
    EXPECT_EQ(index_hashes[1], hash_source(inline_script[1].str()));
    EXPECT_EQ(index_hashes[1].size(), 53u);

    // Fonts and the stylesheet come from the page's own files.
    std::size_t fonts = 0;
    for (const PageFile& file : files.files) {
        if (file.mime_type == "font/woff2") ++fonts;
    }
    EXPECT_EQ(fonts, 6u);
    EXPECT_EQ(find_page_file(files, "/missing.html"), nullptr);
}

}  // namespace
}  // namespace kelvara
