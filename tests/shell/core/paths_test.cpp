#include "shell/core/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "shell/shell_test_env.h"

namespace kelvara {
namespace {

using testing::ShellEnv;
constexpr const char* kId = "com.timekelvara.desktop";

TEST(AppPaths, XdgDirectoriesWithHomeFallbacks) {
    ShellEnv env;
    env.set("HOME", "/home/ada");
    auto paths = resolve_app_paths(kId, env.lookup());
    ASSERT_TRUE(paths.data_dir);
    EXPECT_EQ(*paths.data_dir, "/home/ada/.local/share/com.timekelvara.desktop");
    ASSERT_TRUE(paths.log_dir);
    EXPECT_EQ(*paths.log_dir, "/home/ada/.local/state/com.timekelvara.desktop/logs");

    env.set("XDG_DATA_HOME", "/data");
    env.set("XDG_STATE_HOME", "relative/state");  // relative values are ignored
    paths = resolve_app_paths(kId, env.lookup());
    EXPECT_EQ(*paths.data_dir, "/data/com.timekelvara.desktop");
    EXPECT_EQ(*paths.log_dir, "/home/ada/.local/state/com.timekelvara.desktop/logs");
}

TEST(AppPaths, MissingHomeIsAnErrorNotACrash) {
    ShellEnv env;
    env.unset("HOME");
    auto paths = resolve_app_paths(kId, env.lookup());
    ASSERT_FALSE(paths.data_dir);
    EXPECT_NE(paths.data_dir.error().find("HOME is not set"), std::string::npos);
    ASSERT_FALSE(paths.log_dir);

    // An absolute XDG value needs no HOME.
    env.set("XDG_STATE_HOME", "/state");
    paths = resolve_app_paths(kId, env.lookup());
    EXPECT_FALSE(paths.data_dir);
    ASSERT_TRUE(paths.log_dir);
    EXPECT_EQ(*paths.log_dir, "/state/com.timekelvara.desktop/logs");
}

TEST(RuntimeDir, CreatedPrivateAndRefusedWhenUnusable) {
    ShellEnv env;
    auto dir = app_runtime_dir(kId, env.lookup());
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(*dir, env.app_runtime());
    struct stat st {};
    ASSERT_EQ(stat(dir->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A folder that others may enter is made private again.
    chmod(dir->c_str(), 0755);
    ASSERT_TRUE(app_runtime_dir(kId, env.lookup()));
    ASSERT_EQ(stat(dir->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    env.unset("XDG_RUNTIME_DIR");
    auto missing = app_runtime_dir(kId, env.lookup());
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("XDG_RUNTIME_DIR is not set"), std::string::npos);

    env.set("XDG_RUNTIME_DIR", "run");
    EXPECT_FALSE(app_runtime_dir(kId, env.lookup()));

    // A symbolic link in place of the folder is refused, not followed.
    ShellEnv other;
    std::filesystem::create_directory_symlink(other.runtime(), other.app_runtime());
    auto linked = app_runtime_dir(kId, other.lookup());
    ASSERT_FALSE(linked);
    EXPECT_NE(linked.error().find("not a private directory"), std::string::npos);
}

}  // namespace
}  // namespace kelvara
