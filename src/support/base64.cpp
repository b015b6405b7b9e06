#include "support/base64.h"

#include <openssl/evp.h>

#include <array>

namespace kelvara {

namespace {

constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_decode_table() {
    std::array<std::uint8_t, 256> table{};
    for (auto& v : table) v = kInvalid;
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    return table;
}

constexpr auto kDecode = make_decode_table();

}  // namespace

void base64_encode_append(const std::uint8_t* data, std::size_t size, std::string& out) {
    const std::size_t old = out.size();
    const std::size_t encoded = 4 * ((size + 2) / 3);
    out.resize(old + encoded + 1);  // EVP_EncodeBlock writes a terminating NUL
    // EVP_EncodeBlock takes an int length; titles are far below that, but split
    // the input on whole 3-byte groups so that no size can overflow it.
    constexpr std::size_t kChunk = 3 * (1u << 28);
    std::size_t written = 0;
    while (size > 0) {
        const std::size_t n = size < kChunk ? size : kChunk;
        const int w = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + old + written), data,
                                      static_cast<int>(n));
        written += static_cast<std::size_t>(w);
        data += n;
        size -= n;
    }
    out.resize(old + written);
}

std::string base64_encode(const std::uint8_t* data, std::size_t size) {
    std::string out;
    base64_encode_append(data, size, out);
    return out;
}

bool base64_decode_strict(std::string_view text, std::vector<std::uint8_t>& out) {
    out.clear();
    if (text.size() % 4 != 0) return false;
    if (text.empty()) return true;

    std::size_t padding = 0;
    if (text[text.size() - 1] == '=') padding = (text[text.size() - 2] == '=') ? 2 : 1;
    out.reserve(text.size() / 4 * 3);

    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t full_groups = text.size() / 4 - (padding ? 1 : 0);
    for (std::size_t g = 0; g < full_groups; ++g, p += 4) {
        const std::uint8_t a = kDecode[p[0]], b = kDecode[p[1]], c = kDecode[p[2]], d = kDecode[p[3]];
        if ((a | b | c | d) & 0xC0) return false;  // only kInvalid has the high bits set
        const std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
        out.push_back(static_cast<std::uint8_t>(v >> 16));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
        out.push_back(static_cast<std::uint8_t>(v));
    }
    if (padding == 0) return true;

    // The last group: "xx==" carries one byte, "xxx=" two. The bits below them
    // must be zero, or two texts would decode to the same bytes.
    const std::uint8_t a = kDecode[p[0]], b = kDecode[p[1]];
    if (a == kInvalid || b == kInvalid) return false;
    if (padding == 2) {
        if ((b & 0x0F) != 0) return false;
        out.push_back(static_cast<std::uint8_t>((a << 2) | (b >> 4)));
        return true;
    }
    const std::uint8_t c = kDecode[p[2]];
    if (c == kInvalid || (c & 0x03) != 0) return false;
    out.push_back(static_cast<std::uint8_t>((a << 2) | (b >> 4)));
    out.push_back(static_cast<std::uint8_t>(((b & 0x0F) << 4) | (c >> 2)));
    return true;
}

std::optional<std::vector<std::uint8_t>> base64_decode_strict(std::string_view text) {
    std::vector<std::uint8_t> out;
    if (!base64_decode_strict(text, out)) return std::nullopt;
    return out;
}

}  // namespace kelvara
