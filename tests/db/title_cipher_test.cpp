#include "db/title_cipher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/base64.h"
#include "testing/test_title_cipher.h"

namespace kelvara {
namespace {

std::size_t stored_length(std::size_t n) { return 5 + 4 * ((n + 28 + 2) / 3); }

TEST(TitleCipher, RoundTripsEveryTitleWithTheDocumentedLength) {
    const TitleCipher cipher = testing::test_title_cipher();
    for (const std::string& title :
         {std::string(), std::string("a"), std::string("Inbox — Mail"), std::string("日本語のタイトル 🎉"),
          std::string("enc1:"), std::string(1, '\0'), std::string(10'000, 'x')}) {
        const std::string stored = encrypt_title(cipher, title);
        EXPECT_EQ(stored.rfind("enc1:", 0), 0u);
        EXPECT_EQ(stored.size(), stored_length(title.size())) << title.size();
        EXPECT_EQ(decrypt_title(cipher, stored), title);
    }
    EXPECT_EQ(encrypt_title(cipher, "").size(), 45u);
}

TEST(TitleCipher, FreshNonceEveryTime) {
    const TitleCipher cipher = testing::test_title_cipher();
    const std::string a = encrypt_title(cipher, "same title");
    const std::string b = encrypt_title(cipher, "same title");
    EXPECT_NE(a, b);
    EXPECT_NE(a.substr(5, 16), b.substr(5, 16));  // the nonce's base64
}

TEST(TitleCipher, DamagedTextsComeBackAsStored) {
    const TitleCipher cipher = testing::test_title_cipher();
    const TitleCipher other = *TitleCipher::from_hex_key(std::string(64, 'a'));
    const std::string good = encrypt_title(cipher, "secret window");
    const std::string body = good.substr(5);

    std::string flipped = good;
    flipped[20] = flipped[20] == 'A' ? 'B' : 'A';
    std::string flipped_tag = good;  // last data character before padding
    const std::size_t last = flipped_tag.find_last_not_of('=');
    flipped_tag[last - 1] = flipped_tag[last - 1] == 'A' ? 'B' : 'A';

    // 27 zero bytes -> a valid base64 text that decodes one byte short of a blob.
    const std::vector<std::uint8_t> short_blob(27, 0);
    // Non-zero trailing bits: "secret window" is 13 bytes -> blob 41 bytes -> "xx=" ending.
    std::string trailing_bits = good;
    const std::size_t pad = trailing_bits.find('=');
    ASSERT_NE(pad, std::string::npos);
    trailing_bits[pad - 1] = 'B';  // low two bits set where they must be zero ('A' or 'E', 'I', ...)

    const std::vector<std::string> damaged = {
        encrypt_title(other, "secret window"),  // another key
        flipped,
        flipped_tag,
        good.substr(0, good.size() - 4),       // cut short on a group boundary
        good.substr(0, good.size() - 1),       // cut short, missing padding
        good + "=",                            // surplus padding
        good.substr(0, 10) + " " + good.substr(10),  // white space
        good.substr(0, 10) + "\n" + good.substr(11),
        "enc1:" + body.substr(0, 8) + "*" + body.substr(9),  // outside the alphabet
        trailing_bits,
        "enc1:" + base64_encode(short_blob.data(), short_blob.size()),
        "enc1:",
        "enc1",
        "",
        "ENC1:" + body,                        // the prefix is compared byte for byte
        "enc1:just a plain title",
        "plain title",
    };
    for (const auto& text : damaged) EXPECT_EQ(decrypt_title(cipher, text), text) << text;
}

TEST(TitleCipher, ADecryptedTitleThatIsNotUtf8ComesBackAsStored) {
    const TitleCipher cipher = testing::test_title_cipher();
    const std::string stored = encrypt_title(cipher, "bad \xff byte");
    EXPECT_EQ(decrypt_title(cipher, stored), stored);
}

TEST(TitleCipher, DisabledCipherPassesTextsThrough) {
    const TitleCipher disabled = TitleCipher::disabled();
    EXPECT_FALSE(disabled.enabled());
    EXPECT_EQ(encrypt_title(disabled, "title"), "title");
    const std::string stored = encrypt_title(testing::test_title_cipher(), "title");
    EXPECT_EQ(decrypt_title(disabled, stored), stored);
}

// Kept plain, a title never begins with the prefix: one that does, or that
// begins with the mark, is kept behind the mark and read back without it.
TEST(TitleCipher, PlainTitlesAreKeptSoThatNoneLooksEncrypted) {
    const std::string mark(kPlainTitleMark);
    const TitleCipher disabled = TitleCipher::disabled();
    const TitleCipher cipher = testing::test_title_cipher();
    const std::string encrypted_title = encrypt_title(cipher, "a title");
    const struct {
        std::string title;
        std::string kept_plain;
    } cases[] = {
        {"an ordinary title", "an ordinary title"},
        {"", ""},
        {"ENC1: salary review.ods", "ENC1: salary review.ods"},
        {"enc1: notes on the merger", mark + "enc1: notes on the merger"},
        {encrypted_title, mark + encrypted_title},
        {mark + "x", mark + mark + "x"},
        {mark, mark + mark},
    };
    for (const auto& c : cases) {
        const std::string plain = title_to_store(disabled, c.title);
        EXPECT_EQ(plain, c.kept_plain) << c.title;
        EXPECT_EQ(title_from_store(disabled, plain), c.title);
        EXPECT_EQ(title_from_store(cipher, plain), c.title);
        EXPECT_EQ(unmarked_title(plain), c.title);
        const std::string encrypted = title_to_store(cipher, c.title);
        EXPECT_EQ(encrypted.rfind("enc1:", 0), 0u);
        EXPECT_EQ(title_from_store(cipher, encrypted), c.title);
    }
}

// The mark stands only before "enc1:" or before another mark. A stored text
// that begins with U+FFFF otherwise was written plain by an earlier version,
// and that character is part of its title.
TEST(TitleCipher, OnlyTheMarkBeforeThePrefixOrAnotherMarkIsTakenOff) {
    const std::string mark(kPlainTitleMark);
    const TitleCipher cipher = testing::test_title_cipher();
    const struct {
        std::string stored;
        std::string title;
    } cases[] = {
        {mark + "enc1: notes", "enc1: notes"},
        {mark + mark + "x", mark + "x"},
        {mark + "earlier title", mark + "earlier title"},
        {mark, mark},
        {mark + "ENC1: upper", mark + "ENC1: upper"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(unmarked_title(c.stored), c.title) << c.stored;
        EXPECT_EQ(title_from_store(cipher, c.stored), c.title) << c.stored;
    }
}

TEST(TitleCipher, KeyTexts) {
    const std::string lower(testing::kTestTitleKeyHex);
    std::string upper = lower;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    const TitleCipher reference = testing::test_title_cipher();
    for (const std::string& text : {lower, "  " + lower + "  ", lower + "\n", "\u3000" + upper + "\t"}) {
        auto cipher = TitleCipher::from_hex_key(text);
        ASSERT_TRUE(cipher.has_value()) << text << ": " << cipher.error();
        EXPECT_TRUE(cipher->enabled());
        EXPECT_EQ(decrypt_title(*cipher, encrypt_title(reference, "t")), "t") << "same key from " << text;
    }

    const std::string digits64 = lower;
    const std::vector<std::pair<std::string, std::string>> errors = {
        {digits64.substr(0, 63), "Odd number of digits"},
        {digits64.substr(0, 62), "db_key must be 32 bytes, got 31"},
        {digits64 + "ab", "db_key must be 32 bytes, got 33"},
        {"", "db_key must be 32 bytes, got 0"},
        {"  \n ", "db_key must be 32 bytes, got 0"},
        {"z" + digits64.substr(1), "Invalid character 'z' at position 0"},
        {"zz" + digits64.substr(0, 61), "Odd number of digits"},  // length before characters
        {digits64.substr(0, 5) + "g" + digits64.substr(6), "Invalid character 'g' at position 5"},
        {"0\n" + digits64.substr(2), "Invalid character '\\n' at position 1"},
        {"0'" + digits64.substr(2), "Invalid character '\\'' at position 1"},
        {"0\\" + digits64.substr(2), "Invalid character '\\\\' at position 1"},
        {"0\x01" + digits64.substr(2), "Invalid character '\\u{1}' at position 1"},
        {"\xc3\xa9" + digits64.substr(2), "Invalid character '\xc3\x83' at position 0"},  // byte 0xC3 shown as U+00C3
    };
    for (const auto& [text, message] : errors) {
        auto cipher = TitleCipher::from_hex_key(text);
        ASSERT_FALSE(cipher.has_value()) << text;
        EXPECT_EQ(cipher.error(), message) << text;
    }
}

TEST(TitleCipher, ThreadsSwitchingBetweenKeysKeepEveryTextApart) {
    const TitleCipher a = testing::test_title_cipher();
    const TitleCipher b = *TitleCipher::from_hex_key(std::string(64, 'b'));
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                const TitleCipher& mine = (i + t) % 2 ? a : b;
                const TitleCipher& theirs = (i + t) % 2 ? b : a;
                const std::string title = "title " + std::to_string(t) + "/" + std::to_string(i);
                const std::string stored = encrypt_title(mine, title);
                if (decrypt_title(mine, stored) != title) ++failures;
                if (decrypt_title(theirs, stored) != stored) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
}

// The process-wide cipher is set once per process, so its life is checked in a
// fresh copy of this program.
TEST(TitleCipherGlobal, UnsetReadsDisabledThenTheFirstSetWins) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const TitleCipher key = testing::test_title_cipher();
            const std::string stored = encrypt_title(key, "t");
            bool ok = !current_title_cipher().enabled() && decrypt_title(current_title_cipher(), stored) == stored;
            ok = ok && set_title_cipher(key) && current_title_cipher().enabled();
            ok = ok && !set_title_cipher(*TitleCipher::from_hex_key(std::string(64, 'c')));
            ok = ok && decrypt_title(current_title_cipher(), stored) == "t";
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A run that started with the keyring locked sets the disabled cipher first and
// the key's cipher once the keyring opens; nothing replaces that one.
TEST(TitleCipherGlobal, ADisabledCipherGivesWayOnceToAKey) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const TitleCipher key = testing::test_title_cipher();
            const std::string stored = encrypt_title(key, "t");
            bool ok = set_title_cipher(TitleCipher::disabled()) && !current_title_cipher().enabled();
            const TitleCipher& held = current_title_cipher();
            ok = ok && !set_title_cipher(TitleCipher::disabled());
            ok = ok && set_title_cipher(key) && decrypt_title(current_title_cipher(), stored) == "t";
            ok = ok && !held.enabled();  // a reader's reference to the old one stays good
            ok = ok && !set_title_cipher(TitleCipher::disabled()) &&
                 !set_title_cipher(*TitleCipher::from_hex_key(std::string(64, 'c')));
            ok = ok && decrypt_title(current_title_cipher(), stored) == "t";
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kelvara
