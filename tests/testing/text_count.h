#pragma once
// Counting what a program wrote: records in a log, lines in its output.
#include <cstddef>
#include <string>

namespace kelvara::testing {

// How often `part` stands in `text`, not overlapping.
inline std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

}  // namespace kelvara::testing
