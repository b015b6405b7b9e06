/*
 * Answers whether the tests run in CI and which of the programs they need are not on PATH.
 */
#include "testing/requirements.h"

#include <cstdlib>

#include "testing/child_process.h"

namespace kelvara::testing {

bool in_ci() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && *ci != '\0';
}

std::string missing_programs(const std::vector<std::string>& programs) {
    std::string missing;
    for (const auto& program : programs) {
        if (on_path(program)) continue;
        // With a and c missing out of a, b and c this gives "a, c".
        if (!missing.empty()) missing += ", ";
        missing += program;
    }
    return missing;
}

}  // namespace kelvara::testing
