/*
 * Draws random bytes from OpenSSL, spells them as hexadecimal digits and wipes the raw buffer
 * before returning.
 */
#include "support/random_hex.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <climits>
#include <vector>

namespace kelvara {

std::optional<std::string> random_hex(std::size_t byte_count) {
    // Keeps the int cast below, and the doubled text length, within INT_MAX.
    if (byte_count > INT_MAX / 2) return std::nullopt;
    std::vector<unsigned char> bytes(byte_count);
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return std::nullopt;
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    // Reserved so that no reallocation leaves a partial copy behind.
    text.reserve(bytes.size() * 2);
    for (const unsigned char byte : bytes) {
        // High half first: 0xa7 becomes "a7".
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0f];
    }
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return text;
}

}  // namespace kelvara
