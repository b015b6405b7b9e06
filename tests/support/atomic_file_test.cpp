#include "support/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/temp_dir.h"

namespace kelvara {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 0777u : 0u;
}

// The file ends up with the mode asked for whatever the umask, replaces what
// was there (a link planted under the name is replaced, never followed), and
// leaves no temporary file behind.
TEST(WriteFileAtomically, WritesWithItsModeAndReplacesWhatWasThere) {
    testing::TempDir dir;
    const mode_t old_umask = ::umask(0);
    const struct {
        FileAccess access;
        unsigned mode;
    } cases[] = {{FileAccess::Shared, 0644u}, {FileAccess::Private, 0600u}};
    for (const auto& c : cases) {
        const fs::path target = dir.path() / "sub" / "bridge.json";
        const fs::path elsewhere = dir.path() / "elsewhere";
        fs::create_directories(target.parent_path());
        ASSERT_TRUE(write_file_atomically(elsewhere, "theirs"));
        fs::remove(target);
        fs::create_symlink(elsewhere, target);

        ASSERT_TRUE(write_file_atomically(target, "ours\n", c.access));
        EXPECT_FALSE(fs::is_symlink(target));
        EXPECT_EQ(testing::read_whole_file(target), "ours\n");
        EXPECT_EQ(mode_of(target), c.mode);
        EXPECT_EQ(testing::read_whole_file(elsewhere), "theirs");
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(target.parent_path())) ++entries;
        EXPECT_EQ(entries, 1u);
    }
    ::umask(old_umask);

    // A folder that cannot be made is an error, not a silent loss.
    ASSERT_TRUE(write_file_atomically(dir.path() / "file", "x"));
    const auto failed = write_file_atomically(dir.path() / "file" / "inside", "y", FileAccess::Private);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find("cannot create"), std::string::npos) << failed.error();
}

}  // namespace
}  // namespace kelvara
