/*
 * Makes a uniquely named folder for a test and removes it with its contents afterwards.
 */
#include "testing/temp_dir.h"

#include <stdlib.h>

#include <stdexcept>
#include <system_error>

#include "support/files.h"

namespace kelvara::testing {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelvara-test.XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern holds the real name afterwards.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // A test may have taken away its own rights to the folder, which would block the removal. The
    // error codes keep the destructor from throwing.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

std::string read_whole_file(const std::filesystem::path& path) { return ::kelvara::read_whole_file(path.c_str()); }

}  // namespace kelvara::testing
