// Notifications as the page asks for them through the shell's dispatch.
#include "shell/notifications/notifications.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/command_session.h"

namespace kelvara {
namespace {

using json = nlohmann::json;
using testing::CommandSession, testing::ShellEnv;

class FakeNotifier : public Notifier {
public:
    bool available() override { return up; }
    Result<void> show(const std::string& title, const std::string& body) override {
        // A failed show adds nothing to shown, so the final list proves which calls really
        // delivered.
        if (!up) return unexpected("no service");
        shown.emplace_back(title, body);
        return {};
    }
    // The script flips this during run while the extension may be reading it, hence the atomic.
    // shown has no such protection and is read only once run has returned.
    std::atomic<bool> up{true};
    std::vector<std::pair<std::string, std::string>> shown;
};

TEST(ExtensionCommands, NotificationsFollowTheDesktopService) {
    ShellEnv env;
    auto notifier = std::make_shared<FakeNotifier>();
    CommandSession s(env, std::make_shared<NotificationExtension>(notifier), testing::test_context());
    ASSERT_TRUE(s);
    s.run([&] {
        // Whole replies are compared, so an additional key next to "ok" would fail the test too.
        EXPECT_EQ(s.call("plugin:notification|is_permission_granted"), json({{"ok", true}}));
        EXPECT_EQ(s.call("plugin:notification|request_permission"), json({{"ok", "granted"}}));
        EXPECT_EQ(s.call("plugin:notification|notify", {{"options", {{"title", "Focus complete"}, {"body", "25 min"}}}}),
                  json({{"ok", nullptr}}));
        // The body is optional: a missing one reaches the notifier as an empty string, the {"No
        // body", ""} entry checked after the run.
        EXPECT_EQ(s.call("plugin:notification|notify", {{"options", {{"title", "No body"}}}}), json({{"ok", nullptr}}));
        // The title is required, and the next call shows that it counts only inside "options": a
        // flat {"title": "flat"} is an error as well.
        EXPECT_TRUE(s.call("plugin:notification|notify", {{"options", {{"body", "no title"}}}}).contains("error"));
        EXPECT_TRUE(s.call("plugin:notification|notify", {{"title", "flat"}}).contains("error"));
        // The session stays the same from here on, so the changed answers below hold only if
        // availability is asked on each call and not remembered from the first.
        notifier->up = false;
        EXPECT_EQ(s.call("plugin:notification|is_permission_granted"), json({{"ok", false}}));
        EXPECT_EQ(s.call("plugin:notification|request_permission"), json({{"ok", "denied"}}));
        EXPECT_TRUE(s.call("plugin:notification|notify", {{"options", {{"title", "t"}}}}).contains("error"));
    });
    // Exactly two entries, in call order: the two malformed calls and the one made while the
    // service was down left no trace.
    EXPECT_EQ(notifier->shown, (std::vector<std::pair<std::string, std::string>>{{"Focus complete", "25 min"}, {"No body", ""}}));

    // Without a service of its own and none in the state registry: never granted.
    ShellEnv env2;
    CommandSession bare(env2, std::make_shared<NotificationExtension>(), testing::test_context());
    ASSERT_TRUE(bare);
    bare.run([&] {
        EXPECT_EQ(bare.call("plugin:notification|is_permission_granted"), json({{"ok", false}}));
        // The page gets this exact text, so rewording the message means changing it here too.
        EXPECT_EQ(bare.call("plugin:notification|notify", {{"options", {{"title", "t"}}}}),
                  json({{"error", "Desktop notifications are not available"}}));
    });
}

// Server text (a goal's metric key) reaches the body; the service must show it
// as text, never as bold, a link or an image.
TEST(NotificationMarkup, EscapesWhatTheServiceWouldReadAsMarkup) {
    const struct {
        std::string_view text;
        std::string_view markup;
    } cases[] = {
        {"Pulse ≤ 40 today — done at 38.", "Pulse ≤ 40 today — done at 38."},
        {"1 minute is up — end it when you're ready.", "1 minute is up — end it when you're ready."},
        {"<b>K</b> ≥ 2h this week is at 1h 30m.", "&lt;b&gt;K&lt;/b&gt; ≥ 2h this week is at 1h 30m."},
        {R"(<a href="https://x.example/">R&D</a>)", R"(&lt;a href="https://x.example/"&gt;R&amp;D&lt;/a&gt;)"},
        {"<img src='/etc/passwd'/>", "&lt;img src='/etc/passwd'/&gt;"},
        // An entity typed as text stays that text once shown.
        {"a &amp; b &lt;", "a &amp;amp; b &amp;lt;"},
        {"1 < 2 && 3 > 2", "1 &lt; 2 &amp;&amp; 3 &gt; 2"},
        {"", ""},
    };
    // The ampersands that escaping itself adds must not be escaped again: "<b>" gives "&lt;b&gt;",
    // not "&amp;lt;b&amp;gt;". An ampersand already in the text is always escaped, so "&amp;"
    // becomes "&amp;amp;". Quotes stay as they are.
    for (const auto& c : cases) EXPECT_EQ(notification_markup(c.text), c.markup) << c.text;
}

}  // namespace
}  // namespace kelvara
