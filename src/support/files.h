#pragma once
#include <string>

namespace kelvara {

// The whole file, or "" when it cannot be read.
std::string read_whole_file(const char* path);

}  // namespace kelvara
