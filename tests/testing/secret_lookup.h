#pragma once
// How a secret lookup ended, as one text a test can compare.
#include <string>

#include "support/result.h"

namespace kelvara::testing {

// "found", "missing" (the entry does not exist) or "failed: {text}".
inline std::string lookup_outcome(const Result<std::string>& lookup) {
    if (lookup) return "found";
    if (lookup.error().kind() == ErrorKind::NotFound) return "missing";
    return "failed: " + lookup.error().text();
}

}  // namespace kelvara::testing
