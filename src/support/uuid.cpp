#include "support/uuid.h"

#include <openssl/rand.h>

#include <cstdlib>
#include <cstdio>

namespace kelvara {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool parse_hex32(std::string_view s, Uuid& out) {
    if (s.size() != 32) return false;
    for (size_t i = 0; i < 16; ++i) {
        const int hi = hex_value(s[2 * i]);
        const int lo = hex_value(s[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return true;
}

bool parse_hyphenated(std::string_view s, Uuid& out) {
    if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return false;
    std::string digits;
    digits.reserve(32);
    for (size_t i = 0; i < s.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) continue;
        digits.push_back(s[i]);
    }
    return parse_hex32(digits, out);
}

}  // namespace

Result<Uuid> parse_uuid(std::string_view text) {
    Uuid id;
    bool ok = false;
    if (text.size() == 32) {
        ok = parse_hex32(text, id);
    } else if (text.size() == 36) {
        ok = parse_hyphenated(text, id);
    } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
        ok = parse_hyphenated(text.substr(1, 36), id);
    } else if (text.size() == 45 && text.substr(0, 9) == "urn:uuid:") {
        ok = parse_hyphenated(text.substr(9), id);
    }
    if (!ok) return unexpected("invalid UUID");
    return id;
}

std::string to_string(const Uuid& id) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(hex[id.bytes[i] >> 4]);
        out.push_back(hex[id.bytes[i] & 0x0f]);
    }
    return out;
}

Uuid new_uuid_v4() {
    Uuid id;
    // An id that repeats would overwrite or collide with a stored row; a random
    // source that fails is not something to paper over.
    if (RAND_bytes(id.bytes.data(), static_cast<int>(id.bytes.size())) != 1) {
        std::fputs("kelvara-time: the system's random source failed\n", stderr);
        std::abort();
    }
    id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0f) | 0x40);
    id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3f) | 0x80);
    return id;
}

std::string new_uuid_v4_text() { return to_string(new_uuid_v4()); }

}  // namespace kelvara
