/*
 * Drives the Base64 coder both ways: known pairs pass through encoding and strict decoding in one
 * loop, then near misses must decode to nothing.
 */
#include "support/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvara {
namespace {

std::string as_text(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

TEST(Base64, EncodesTheRfcVectors) {
    // The last plain text needs its length 3, or the string would stop before the zero byte.
    const std::vector<std::pair<std::string, std::string>> vectors = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00", 3), "//4A"}};
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(base64_encode(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()), encoded);
        auto decoded = base64_decode_strict(encoded);
        ASSERT_TRUE(decoded.has_value()) << encoded;
        EXPECT_EQ(as_text(*decoded), plain);
    }
}

TEST(Base64, RefusesEverythingButTheCanonicalForm) {
    // "Zh==" differs from the valid "Zg==" only in bits that padding leaves unused, so ignoring
    // them would give one byte two spellings.
    for (const char* bad : {"Zg", "Zg=", "Zg===", "Zm8", "Zh==", "Zm9=", "Zm 9v", "Zm9v\n", " Zm9v", "Zm9v====",
                            "Z===", "====", "=Zm9", "Zm=v", "Zm9-", "Zm9_", "Zm9v\x80\x80\x80\x80", "Zg==Zm9v"}) {
        EXPECT_FALSE(base64_decode_strict(bad).has_value()) << bad;
    }
}

}  // namespace
}  // namespace kelvara
