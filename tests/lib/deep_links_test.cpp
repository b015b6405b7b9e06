#include "lib/deep_links.h"

#include <gtest/gtest.h>

namespace kelvara {
namespace {

using Kind = DeepLinkAction::Kind;

DeepLinkAction focus(std::uint32_t minutes) { return {Kind::StartFocus, minutes}; }
const DeepLinkAction kPrivacy{Kind::OpenPrivacy, 0};
const DeepLinkAction kShow{Kind::Show, 0};

struct LinkCase {
    const char* text;
    std::optional<DeepLinkAction> expected;
};

TEST(DeepLinks, ParsesLinksOfTheScheme) {
    const LinkCase cases[] = {
        // minutes
        {"kelvaratime://focus/start", focus(25)},
        {"kelvaratime://focus/start?minutes=50", focus(50)},
        {"kelvaratime://focus/start?minutes=0", focus(1)},
        {"kelvaratime://focus/start?minutes=1", focus(1)},
        {"kelvaratime://focus/start?minutes=480", focus(480)},
        {"kelvaratime://focus/start?minutes=481", focus(480)},
        {"kelvaratime://focus/start?minutes=4294967295", focus(480)},
        {"kelvaratime://focus/start?minutes=4294967296", focus(25)},
        {"kelvaratime://focus/start?minutes=99999999999", focus(25)},
        {"kelvaratime://focus/start?minutes=-5", focus(25)},
        {"kelvaratime://focus/start?minutes=abc", focus(25)},
        {"kelvaratime://focus/start?minutes=", focus(25)},
        {"kelvaratime://focus/start?minutes=0050", focus(50)},
        {"kelvaratime://focus/start?minutes=%2B30", focus(30)},  // the value reads "+30"
        {"kelvaratime://focus/start?minutes=+30", focus(25)},    // "+" decodes to a blank: " 30"
        {"kelvaratime://focus/start?minutes=3%200", focus(25)},
        {"kelvaratime://focus/start?Minutes=30", focus(25)},
        {"kelvaratime://focus/start?minutes=abc&minutes=30", focus(25)},
        {"kelvaratime://focus/start?minutes=30&minutes=abc", focus(30)},
        {"kelvaratime://focus/start?x=1&&minutes=40", focus(40)},
        {"kelvaratime://focus/start?%6Dinutes=4%35", focus(45)},  // names and values are decoded
        {"kelvaratime://focus/start#minutes=5", focus(25)},        // a fragment is no query
        {"kelvaratime://focus/start?minutes=50#x", focus(50)},
        // route spellings
        {"KELVARATIME://FOCUS/START", focus(25)},
        {"kelvaratime:focus/start?minutes=10", focus(10)},
        {"kelvaratime:///Focus/Start/", focus(25)},
        {"kelvaratime:/focus/start", focus(25)},
        {"kelvaratime://focus/x/../start", focus(25)},
        {"kelvaratime://focus/./start", focus(25)},
        {"kelvaratime://settings/privacy", kPrivacy},
        {"kelvaratime://SETTINGS/Privacy/", kPrivacy},
        {"kelvaratime://settings/privacy?minutes=5", kPrivacy},
        {"kelvaratime://", kShow},
        {"kelvaratime:", kShow},
        {"kelvaratime://other", kShow},
        {"kelvaratime://focus", kShow},
        {"kelvaratime://focus/start/now", kShow},
        {"kelvaratime://focus/st%61rt", kShow},  // escapes in the path stay escaped
        {"kelvaratime://fo%63us/start", kShow},
        {"kelvaratime://[::1]/focus/start", kShow},
        // user info, port, white space, tabs and line breaks
        {"kelvaratime://user:secret@focus/start?minutes=50", focus(50)},
        {"kelvaratime://a@b@focus/start", focus(25)},
        {"kelvaratime://focus:8080/start?minutes=15", focus(15)},
        {"kelvaratime://focus:/start", focus(25)},
        {"kelvaratime://focus/st\tart?minutes=4\t5", focus(45)},
        {"kelvaratime://foc\nus/sta\r\nrt", focus(25)},
        {"  kelvaratime://focus/start?minutes=20 \n", focus(20)},
        {"\xC2\xA0kelvaratime://settings/privacy\xE2\x80\x83", kPrivacy},  // NBSP, EM SPACE
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_deep_link(c.text), c.expected);
    }
    // Not ours, or not a URL.
    for (const char* text : {"kelvaratimex://focus/start", "kelvaratim://focus/start", "https://focus/start",
                             "focus/start", "", "   ", "not a url", "1kelvaratime://focus/start",
                             "kelvaratime://focus:99999/start", "kelvaratime://focus:80a/start",
                             "kelvaratime://:80/start", "kelvaratime://user@/start", "kelvaratime://fo cus/start",
                             "kelvaratime://focus\\start", "kelvaratime://[::1/start", "kelvaratime://[nothing]/start"})
        EXPECT_EQ(parse_deep_link(text), std::nullopt) << text;
}

TEST(DeepLinks, DebugForm) {
    EXPECT_EQ(to_debug_text(focus(25)), "StartFocus { minutes: 25 }");
    EXPECT_EQ(to_debug_text(focus(480)), "StartFocus { minutes: 480 }");
    EXPECT_EQ(to_debug_text(kPrivacy), "OpenPrivacy");
    EXPECT_EQ(to_debug_text(kShow), "Show");
}

TEST(LaunchArguments, FirstRecognisedFlagAfterTheProgramPathWins) {
    using A = LaunchAction;
    const struct {
        std::vector<std::string> args;
        std::optional<LaunchAction> expected;
    } cases[] = {
        {{}, std::nullopt},
        {{"kelvara-time"}, std::nullopt},
        {{"--version"}, std::nullopt},  // the program path itself is never a flag
        {{"kelvara-time", "--version"}, A::Version},
        {{"kelvara-time", "-V"}, A::Version},
        {{"kelvara-time", "-v"}, std::nullopt},
        {{"kelvara-time", "--VERSION"}, std::nullopt},
        {{"kelvara-time", "--version=1"}, std::nullopt},
        {{"kelvara-time", "--show "}, std::nullopt},
        {{"kelvara-time", "--log-dir"}, A::LogDir},
        {{"kelvara-time", "--start-tracking"}, A::StartTracking},
        {{"kelvara-time", "--stop-tracking"}, A::StopTracking},
        {{"kelvara-time", "--show"}, A::Show},
        {{"kelvara-time", "--autostart", "--start-tracking"}, A::StartTracking},
        {{"kelvara-time", "kelvaratime://focus/start", "--show", "--version"}, A::Show},
        {{"kelvara-time", "--stop-tracking", "--start-tracking"}, A::StopTracking},
        {{"kelvara-time", "--autostart", "kelvaratime://focus/start"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(parse_launch_action(c.args), c.expected);
    }
}

}  // namespace
}  // namespace kelvara
