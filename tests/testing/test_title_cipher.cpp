/*
 * Puts the process-wide title cipher under the fixed test key and opens stores with it in place.
 */
#include "testing/test_title_cipher.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace kelvara::testing {

TitleCipher test_title_cipher() {
    auto cipher = TitleCipher::from_hex_key(kTestTitleKeyHex);
    if (!cipher) throw std::logic_error(cipher.error());
    return *cipher;
}

const TitleCipher& use_test_title_cipher() {
    (void)set_title_cipher(test_title_cipher());
    const TitleCipher& current = current_title_cipher();
    // Same key: a text made with one decrypts with the other.
    const std::string probe = encrypt_title(test_title_cipher(), "probe");
    // Keys are not compared directly: a text encrypted with a fresh test cipher must come back as
    // "probe" from the process-wide one.
    EXPECT_EQ(decrypt_title(current, probe), "probe") << "the process-wide title cipher holds another key";
    return current;
}

Store open_test_store(const TempDir& dir) {
    // Set before opening, so that the store never works under another cipher.
    use_test_title_cipher();
    auto opened = open_store(dir.file("activity.db"));
    if (!opened) throw std::runtime_error("cannot open the test store: " + opened.error());
    // The store lies inside the result, so it has to be moved out explicitly.
    return std::move(*opened);
}

}  // namespace kelvara::testing
