// Random texts for secrets and tokens: their length, their alphabet, and that
// two draws differ.
#include "support/random_hex.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace kelvara {
namespace {

TEST(RandomHex, TwiceTheBytesInLowerCaseHexDigits) {
    for (const std::size_t bytes : {std::size_t{1}, std::size_t{16}, std::size_t{32}}) {
        const auto text = random_hex(bytes);
        ASSERT_TRUE(text) << bytes;
        EXPECT_EQ(text->size(), 2 * bytes);
        EXPECT_EQ(text->find_first_not_of("0123456789abcdef"), std::string::npos) << *text;
    }
    EXPECT_NE(random_hex(32), random_hex(32));
}

}  // namespace
}  // namespace kelvara
