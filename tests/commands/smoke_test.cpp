/*
 * Writes two focus rules as JSON, reads them back and compares both forms, with quotes and a line
 * end that need escaping.
 */
#include "commands/json_forms.h"
#include "commands/json_readers.h"
#include <gtest/gtest.h>
namespace kelvara {
TEST(Smoke, RoundTrip) {
    std::vector<FocusRule> rules{{"app", "Slack \"x\"\n"}, {"domain", "reddit.com"}};
    auto text = write_focus_rules_json(rules);
    EXPECT_EQ(text, R"([{"ruleType":"app","matchValue":"Slack \"x\"\n"},{"ruleType":"domain","matchValue":"reddit.com"}])");
    auto back = read_focus_rules_text(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, rules);
    // A repeated key fails the read, even though every needed field is there.
    auto dup = read_focus_rules_text(R"([{"ruleType":"a","ruleType":"b","matchValue":"c"}])");
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error(), "duplicate field `ruleType`");
}
}
