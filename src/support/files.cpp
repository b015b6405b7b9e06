#include "support/files.h"

#include <cstdio>

namespace kelvara {

std::string read_whole_file(const char* path) {
    std::string data;
    if (std::FILE* f = std::fopen(path, "rb")) {
        char buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) data.append(buffer, n);
        std::fclose(f);
    }
    return data;
}

}  // namespace kelvara
