#pragma once
// A private directory under the system's temporary folder, removed with
// everything in it when the object goes out of scope; and reading back the
// files a test or its programs wrote.
#include <filesystem>
#include <string>

#include "testing/no_copy.h"

namespace kelvara::testing {

class TempDir : NoCopy {
public:
    TempDir();
    ~TempDir();

    const std::filesystem::path& path() const { return path_; }
    // path() / name as a string, for APIs that take text paths.
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// The whole file ("" when it cannot be read).
std::string read_whole_file(const std::filesystem::path& path);

}  // namespace kelvara::testing
