#include "tracker/rules.h"

#include <gtest/gtest.h>

namespace kelvara {
namespace {

struct MatchCase {
    const char* type;
    const char* value;
    const char* app;
    const char* title;
    bool matches;
};

TEST(RuleMatches, FollowsTypeTrimCaseAndWwwRules) {
    const MatchCase cases[] = {
        // an empty or blank value matches nothing, whatever the type
        {"app", "", "Firefox", "x", false},
        {"app", " \t\u3000", "Firefox", "x", false},
        {"domain", "  ", "Firefox", "news.example.com", false},
        // "app" seeks the value in the application name only, as a plain substring
        {"app", "fox", "Firefox", "", true},
        {"app", "  FIREFOX ", "firefox", "", true},
        {"app", "slack", "Firefox", "Slack | general", false},
        {"app", "www.", "Firefox", "www.example.com", false},  // the prefix stays for "app"
        {"app", "www.app", "www.App Launcher", "", true},
        // "domain" seeks it in the title, a leading "www." dropped
        {"domain", "www.example.com", "Firefox", "Example.COM — news", true},
        {"domain", "WWW.Example.com", "Firefox", "login at example.com", true},
        {"domain", "example.com", "example.com", "Inbox", false},
        {"domain", "ample.co", "Firefox", "example.com", true},  // no word or dot boundary
        {"domain", "www.", "Firefox", "www.example.com", false},
        {"domain", "  WWW.  ", "Firefox", "www.example.com", false},
        // the type is trimmed and lower-cased; other types never match
        {"App ", "fox", "Firefox", "", true},
        {" DOMAIN", "example", "", "example", true},
        {"", "fox", "Firefox", "fox", false},
        {"title", "fox", "Firefox", "fox", false},
        {"application", "fox", "Firefox", "fox", false},
        // Unicode lower-casing, beyond ASCII
        {"domain", "ÉCOLE", "Firefox", "Rentrée à l'école", true},
        {"app", "ΣΟΦΊΑ", "σοφία", "", true},
        // a capital sigma ending the word lowers to the final sigma
        {"app", "\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2", "", true},
        {"app", "\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C3", "", false},
        {"app", "\u039F\u0394\u039F\u03A3", "\u039F\u0394\u039F\u03A3 Editor", "", true},
        {"domain", "STRASSE", "", "Hauptstraße", false},  // lower-casing is not case folding
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rule_matches(c.type, c.value, c.app, c.title), c.matches)
            << "type=\"" << c.type << "\" value=\"" << c.value << "\" app=\"" << c.app << "\" title=\"" << c.title
            << "\"";
    }
}

TEST(CleanWindowText, CutsAtNulDropsControlsByCodePointAndTrims) {
    using namespace std::string_literals;
    const std::pair<std::string, std::string> cases[] = {
        {"  word\0rest of it"s, "word"},
        {"two\nwords", "twowords"},
        {"tab\tand\r\nbreak", "tabandbreak"},
        {" \t \u3000 ", ""},
        {"", ""},
        {"\u00a0 kept inside \u2003", "kept inside"},
        // C1 controls are code points U+0080..U+009F (two bytes each), not bytes
        {"a\u0085b\u009fc\u007f", "abc"},
        // characters whose UTF-8 bytes include 0x80..0x9F stay whole
        {"Ärger – «€» 日本", "Ärger – «€» 日本"},
        // format characters are not controls: a joined emoji stays joined
        {"👩\u200d💻 dev", "👩\u200d💻 dev"},
        // a control between blanks goes; the blanks are then trimmed
        {" \x01 title \x1b", "title"},
        // ill-formed bytes become U+FFFD instead of slipping through
        {"bad\xff byte", "bad\uFFFD byte"},
    };
    for (const auto& [raw, cleaned] : cases) {
        EXPECT_EQ(clean_window_text(raw), cleaned) << raw;
    }
}

}  // namespace
}  // namespace kelvara
