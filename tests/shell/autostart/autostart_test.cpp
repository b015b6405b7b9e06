// Start at login as the page switches it through the shell's dispatch.
#include "shell/autostart/autostart.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/command_session.h"

namespace kelvara {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::CommandSession, testing::ShellEnv;

TEST(ExtensionCommands, StartAtLoginWritesAndRemovesTheAutostartEntry) {
    ShellEnv env;
    env.set("XDG_CONFIG_HOME", (env.home() / "config").string());
    AutostartOptions options;
    options.env = env.lookup();
    options.program = "/opt/Kelvara Time/kelvara-time";
    CommandSession s(env, std::make_shared<AutostartExtension>(std::vector<std::string>{"--autostart"}, options),
              testing::test_context());
    ASSERT_TRUE(s);
    const fs::path entry = env.home() / "config/autostart/kelvara-time.desktop";
    s.run([&] {
        EXPECT_EQ(s.call("plugin:autostart|is_enabled"), json({{"ok", false}}));
        EXPECT_EQ(s.call("plugin:autostart|enable"), json({{"ok", nullptr}}));
        EXPECT_EQ(s.call("plugin:autostart|is_enabled"), json({{"ok", true}}));
        const std::string text = testing::read_file(entry);
        EXPECT_NE(text.find("Exec=\"/opt/Kelvara Time/kelvara-time\" --autostart\n"), std::string::npos) << text;
        EXPECT_NE(text.find("Name=Kelvara Time\n"), std::string::npos) << text;
        EXPECT_EQ(s.call("plugin:autostart|disable"), json({{"ok", nullptr}}));
        EXPECT_FALSE(fs::exists(entry));
        EXPECT_EQ(s.call("plugin:autostart|is_enabled"), json({{"ok", false}}));
        EXPECT_EQ(s.call("plugin:autostart|disable"), json({{"ok", nullptr}}));  // none is no error
        // Switched off by the desktop's settings: counts as off.
        std::ofstream(entry) << "[Desktop Entry]\nType=Application\nHidden=true\n";
        EXPECT_EQ(s.call("plugin:autostart|is_enabled"), json({{"ok", false}}));
    });
}

}  // namespace
}  // namespace kelvara
