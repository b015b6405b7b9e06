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

// Makes the file at `path` the user's alone: creates it empty with mode 0600
// when `create` is set and it is missing, and takes every group and other
// permission away from a file that exists (files made by an older version, or
// under a lax umask, are 0644). A missing file without `create` is no error.
// Returns false with `ec` set when the file cannot be made or changed.
bool make_file_private(const std::filesystem::path& path, bool create, std::error_code& ec);

}  // namespace kelvara
