#pragma once
#include <filesystem>
#include <string_view>

#include "support/result.h"

namespace kelvara {

enum class FileAccess {
    Shared,   // 0644: desktop entries and other files meant for the desktop to read
    Private,  // 0600: tokens and anything else for the user's eyes only
};

// Writes the file through a temporary file in the same folder and a rename, so
// that a reader never sees half of it; creates the folder when missing. The
// temporary file has its final mode from the start (a private file is never
// readable by others, not even for a moment), and a name no one can have
// planted a link under.
Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view contents,
                                   FileAccess access = FileAccess::Shared);

}  // namespace kelvara
