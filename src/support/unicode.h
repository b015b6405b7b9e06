#pragma once
// Unicode text helpers over ICU. Titles and names come from other programs'
// windows in every script, so nothing here may assume ASCII or valid UTF-8.
#include <cstddef>
#include <string>
#include <string_view>

namespace kelvara {

bool is_valid_utf8(std::string_view s);

// Each ill-formed sequence (its maximal subpart) becomes U+FFFD.
std::string to_valid_utf8(std::string_view s);

// Removes characters with the Unicode White_Space property from both ends.
// Ill-formed bytes count as content and stop the trim.
std::string_view trim_unicode(std::string_view s);

// Full Unicode lower-casing (root locale, so final sigma and expansions apply).
// Ill-formed bytes become U+FFFD first.
std::string to_lower_unicode(std::string_view s);

// Lower-cases A-Z only: for names that are ASCII by definition (URL hosts and
// paths of our own scheme, accelerator words).
std::string ascii_lower(std::string_view s);

// Number of Unicode scalar values; an ill-formed sequence counts as one.
std::size_t count_scalars(std::string_view s);

}  // namespace kelvara
