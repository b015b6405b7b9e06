#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/result.h"

namespace kelvara {

struct Uuid {
    std::array<std::uint8_t, 16> bytes{};
    bool operator==(const Uuid&) const = default;
};

// Accepts the four standard text forms: 32 hex digits, hyphenated 8-4-4-4-12,
// that form in braces, and that form behind the lower-case "urn:uuid:" prefix.
// Hex digits in either case; any version and variant; no white space.
Result<Uuid> parse_uuid(std::string_view text);

// Hyphenated, lower case, 36 characters.
std::string to_string(const Uuid& id);

// Random version 4 from the operating system's cryptographic source.
Uuid new_uuid_v4();
std::string new_uuid_v4_text();

}  // namespace kelvara
