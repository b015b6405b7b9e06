#pragma once
// Desktop entry files (the freedesktop.org .desktop format) that the
// program writes for itself: the start-at-login entry and the entry that
// claims its link scheme.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/atomic_file.h"  // write_file_atomically, with which entries are written
#include "support/result.h"

namespace kelvara {

// The value of an "Exec" key that runs `argv` as given, followed by
// `field_code` ("%u", or empty): arguments with reserved characters are
// double-quoted with the characters that need it escaped, "%" is doubled, and
// the result is escaped once more as a key-file string. Refused when an
// argument holds a control character, which the format cannot carry.
Result<std::string> desktop_exec_value(const std::vector<std::string>& argv, std::string_view field_code = "");

// The absolute path of the running program (/proc/self/exe).
Result<std::filesystem::path> running_program_path();

// The "Exec" value that runs `program` (empty: the running program) with
// `args`, made by desktop_exec_value.
Result<std::string> program_exec_value(std::filesystem::path program, const std::vector<std::string>& args,
                                       std::string_view field_code = "");

}  // namespace kelvara
