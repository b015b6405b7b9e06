// The window permissions' grant check as the page meets it through the shell's
// dispatch: a command no permission names is refused before any extension runs.
#include <gtest/gtest.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "shell/command_session.h"
#include "shell/opener/opener.h"

namespace kelvara {
namespace {

using testing::CommandSession, testing::RecordingOpener, testing::ShellEnv;

TEST(ExtensionCommands, OnlyGrantedShellCommandsRun) {
    ShellEnv env;
    auto opener = std::make_shared<RecordingOpener>();
    CommandSession s(env, std::make_shared<OpenerExtension>(opener), testing::context_with(testing::kTestServer));
    ASSERT_TRUE(s);
    s.run([&] {
        // Not granted: the opener's other operations, the shortcut, window changes, exit.
        for (const char* command : {"plugin:opener|open_path", "plugin:opener|reveal_item_in_dir",
                                    "plugin:global-shortcut|register", "plugin:window|hide", "plugin:window|set_size",
                                    "plugin:process|exit", "plugin:notification|show"}) {
            EXPECT_EQ(s.call(command, {{"path", "/etc"}, {"url", testing::kTestDashboard}}), testing::refused(command))
                << command;
        }
        EXPECT_TRUE(opener->taken().empty());
    });
}

}  // namespace
}  // namespace kelvara
