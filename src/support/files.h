#pragma once
#include <filesystem>
#include <string>
#include <system_error>

namespace kelvara {

// The whole file, or "" when it cannot be read.
std::string read_whole_file(const char* path);

// Creates `dir` and every missing parent with mode 0700: the user's activity
// data and logs must not be readable by other accounts on a shared machine,
// whatever the umask. Folders that exist already are left as they are.
// Returns false with `ec` set when a folder cannot be made.
bool create_private_directories(const std::filesystem::path& dir, std::error_code& ec);

}  // namespace kelvara
