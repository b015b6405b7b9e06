#pragma once
// The title key every test program uses for the process-wide title cipher, and
// the store file the tests open under it.
#include "db/store.h"
#include "db/title_cipher.h"
#include "testing/temp_dir.h"

namespace kelvara::testing {

// 64 hex digits; a fixed test value, never used outside tests.
inline constexpr const char* kTestTitleKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// An enabled cipher under kTestTitleKeyHex.
TitleCipher test_title_cipher();

// Sets the process-wide cipher to the test key (a no-op when this already
// happened) and returns it. Fails the calling test if the process-wide cipher
// holds another key.
const TitleCipher& use_test_title_cipher();

// The store "activity.db" in `dir`, opened under the test cipher. Throws when
// it cannot be opened, which fails the calling test.
Store open_test_store(const TempDir& dir);

}  // namespace kelvara::testing
