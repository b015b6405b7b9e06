#pragma once
// Standard base64 (RFC 4648 alphabet, "=" padding).
//
// The decoder is strict on purpose: a stored title is decrypted only when its
// text is exactly what our encoder would have written, so white space, missing
// or surplus padding and non-zero trailing bits are all refused.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvara {

std::string base64_encode(const std::uint8_t* data, std::size_t size);

// Appends the encoding to out (saves a copy on hot paths).
void base64_encode_append(const std::uint8_t* data, std::size_t size, std::string& out);

// Decodes into out (cleared first); false on any deviation from the canonical form.
bool base64_decode_strict(std::string_view text, std::vector<std::uint8_t>& out);

std::optional<std::vector<std::uint8_t>> base64_decode_strict(std::string_view text);

}  // namespace kelvara
