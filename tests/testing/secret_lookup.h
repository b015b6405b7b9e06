#pragma once
// How a secret lookup ended, as one text a test can compare.
#include <optional>
#include <string>

#include "support/result.h"

namespace kelvara::testing {

// "found", "missing" (the entry does not exist) or "failed: {text}".
inline std::string lookup_outcome(const Result<std::string>& lookup) {
    if (lookup) return "found";
    if (lookup.error().kind() == ErrorKind::NotFound) return "missing";
    return "failed: " + lookup.error().text();
}

// The page's read (secret_get): "value: {text}", "none" or "failed: {text}".
inline std::string page_read_outcome(const Result<std::optional<std::string>>& read) {
    if (!read) return "failed: " + read.error().text();
    return *read ? "value: " + **read : "none";
}

}  // namespace kelvara::testing
