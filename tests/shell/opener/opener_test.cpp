#include <gtest/gtest.h>

#include <fstream>

#include "shell/opener/opener.h"
#include "testing/fake_xdg_open.h"
#include "testing/temp_dir.h"

namespace kelvara {
namespace {

namespace fs = std::filesystem;

TEST(Opener, PassesTheTargetAsOneArgumentWithoutAShell) {
    testing::TempDir dir;
    const fs::path script = testing::fake_xdg_open(dir.path());
    XdgOpener opener(script.string());

    const std::string url = "https://example.com/a b?q=$(touch " + (dir.path() / "pwned").string() + ");echo 'x'";
    ASSERT_TRUE(opener.open_url(url));
    EXPECT_EQ(testing::fake_xdg_open_run(script), url + "\n");
    EXPECT_FALSE(fs::exists(dir.path() / "pwned"));

    ASSERT_TRUE(opener.reveal_folder(dir.path()));
    EXPECT_EQ(testing::fake_xdg_open_run(script), dir.path().string() + "\n");
}

TEST(Opener, RefusesWhatItCannotOpen) {
    testing::TempDir dir;
    XdgOpener opener(testing::fake_xdg_open(dir.path()).string());
    for (const char* url : {"--help", "", " https://example.com", "example.com/page", "/etc/passwd"})
        EXPECT_FALSE(opener.open_url(url)) << url;

    auto missing = opener.reveal_folder(dir.path() / "logs");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "cannot show " + (dir.path() / "logs").string() + ": No such file or directory");
    EXPECT_FALSE(opener.reveal_folder("relative/logs"));
    std::ofstream(dir.path() / "file");
    EXPECT_FALSE(opener.reveal_folder(dir.path() / "file"));

    auto absent = XdgOpener("kelvara-no-such-opener").open_url("https://example.com");
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().rfind("cannot start kelvara-no-such-opener: ", 0), 0u) << absent.error();
}

}  // namespace
}  // namespace kelvara
