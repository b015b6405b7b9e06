#include "tracker/rules.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

namespace kelvara {
namespace {

// The cases live in one file that the page's matcher runs too, so the two agree.
TEST(RuleMatches, FollowsTheSharedCaseTable) {
    std::ifstream file(std::string(KELVARA_SOURCE_DIR) + "/tests/rule_cases.json");
    ASSERT_TRUE(file) << "tests/rule_cases.json is missing";
    const auto table = nlohmann::json::parse(file);
    int run = 0;
    for (const auto& c : table.at("cases")) {
        if (!c.contains("type")) continue;  // a note between groups
        const auto type = c.at("type").get<std::string>();
        const auto value = c.at("value").get<std::string>();
        const auto app = c.at("app").get<std::string>();
        const auto title = c.at("title").get<std::string>();
        EXPECT_EQ(rule_matches(type, value, app, title), c.at("matches").get<bool>())
            << "type=\"" << type << "\" value=\"" << value << "\" app=\"" << app << "\" title=\"" << title << "\"";
        ++run;
    }
    EXPECT_GT(run, 20);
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
