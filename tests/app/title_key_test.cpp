// The title key at start-up: which cipher a run gets from the credential
// store's "db_key", what it says on the standard error stream, and that an
// entry that exists is never replaced.
#include <gtest/gtest.h>

#include <regex>

#include "app/setup.h"
#include "db/secret_store.h"
#include "platform/fake/fake_credential_store.h"
#include "testing/in_process_app.h"

namespace kelvara {
namespace {

constexpr const char* kKey = "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff";
constexpr const char* kShortKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddee";  // 31 bytes

CredentialEntry entry_of(std::string_view key) { return *secret_entry(key); }

// Whether `cipher` is the one the hexadecimal key gives.
bool cipher_uses_key(const TitleCipher& cipher, const std::string& hex) {
    auto expected = TitleCipher::from_hex_key(hex);
    if (!expected || !cipher.enabled()) return false;
    return decrypt_title(*expected, encrypt_title(cipher, "a title")) == "a title";
}

TEST(TitleKey, OnlyADefiniteNotFoundCreatesAKey) {
    struct Case {
        const char* name;
        std::function<void(FakeCredentialStore&)> arrange;
        bool enabled;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"no credential store",
         [](FakeCredentialStore& s) { s.fail_reads("The name org.freedesktop.secrets was not provided"); },
         false,
         {"title encryption disabled: no OS credential store available"}},
        {"a stored key", [](FakeCredentialStore& s) { s.put(entry_of("db_key"), kKey); }, true, {}},
        {"a stored key with white space around it",
         [](FakeCredentialStore& s) { s.put(entry_of("db_key"), std::string(" ") + kKey + "\n"); },
         true,
         {}},
        {"a stored key of 62 digits",
         [](FakeCredentialStore& s) { s.put(entry_of("db_key"), kShortKey); },
         false,
         {"title encryption disabled: stored db_key is invalid: db_key must be 32 bytes, got 31"}},
        {"a stored key that is no hexadecimal",
         [](FakeCredentialStore& s) { s.put(entry_of("db_key"), "not a key"); },
         false,
         {"title encryption disabled: stored db_key is invalid: Odd number of digits"}},
        {"no key yet", [](FakeCredentialStore&) {}, true, {}},
        {"no key yet and the store refuses the write",
         [](FakeCredentialStore& s) { s.fail_writes("Cannot create an item in a locked collection"); },
         false,
         {"title encryption disabled: keychain write failed: Cannot create an item in a locked collection"}},
        {"a key that exists but cannot be read (a locked keyring)",
         [](FakeCredentialStore& s) {
             s.put(entry_of("db_key"), kKey);
             s.set_locked(true);
         },
         false,
         {"title encryption disabled: keychain read failed: the keyring that holds this secret is locked"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto backend = std::make_shared<FakeCredentialStore>();
        c.arrange(*backend);
        const auto before = backend->stored("com.timekelvara.desktop", "db_key");
        KeychainSecretStore secrets(backend);
        std::vector<std::string> lines;
        const TitleCipher cipher = prepare_title_cipher(secrets, [&](std::string_view l) { lines.emplace_back(l); });

        EXPECT_EQ(cipher.enabled(), c.enabled);
        const auto after = backend->stored("com.timekelvara.desktop", "db_key");
        if (before) {
            // An entry that exists is never replaced, whatever is wrong with it.
            ASSERT_TRUE(after);
            EXPECT_EQ(after->secret, before->secret);
            if (c.enabled) {
                EXPECT_TRUE(cipher_uses_key(cipher, before->secret));
            }
        } else if (c.enabled) {
            // A new key: 64 lower-case hexadecimal digits, stored before use.
            ASSERT_TRUE(after);
            EXPECT_TRUE(std::regex_match(after->secret, std::regex("[0-9a-f]{64}"))) << after->secret;
            EXPECT_EQ(after->target, "db_key.com.timekelvara.desktop");
            EXPECT_TRUE(cipher_uses_key(cipher, after->secret));
        } else {
            EXPECT_FALSE(after);
        }
        EXPECT_EQ(lines, c.lines);
    }
}

TEST(TitleKey, TwoStartsOnOneStoreUseOneKey) {
    auto backend = std::make_shared<FakeCredentialStore>();
    KeychainSecretStore secrets(backend);
    auto ignore = [](std::string_view) {};
    const TitleCipher first = prepare_title_cipher(secrets, ignore);
    const TitleCipher second = prepare_title_cipher(secrets, ignore);
    ASSERT_TRUE(first.enabled() && second.enabled());
    EXPECT_EQ(decrypt_title(second, encrypt_title(first, "a title")), "a title");
    EXPECT_EQ(backend->size(), 1u);
}

TEST(TitleKey, AFailedReadAtStartUpIsLoggedAsAWarningWithoutTheKey) {
    testing::InProcessApp program;
    program.credentials->put(entry_of("db_key"), kKey);
    program.credentials->set_locked(true);
    ASSERT_TRUE(program.build({"kelvara-time"}));
    program.start();
    ASSERT_TRUE(program.state());
    ASSERT_EQ(program.ciphers().size(), 1u);
    EXPECT_FALSE(program.ciphers()[0].enabled());
    EXPECT_EQ(program.credentials->stored("com.timekelvara.desktop", "db_key")->secret, kKey);
    EXPECT_EQ(program.quit(), 0);
    const std::string log = program.log();
    EXPECT_NE(log.find("[desktop_lib][WARN] title encryption disabled"), std::string::npos) << log;
    EXPECT_EQ(log.find("00112233"), std::string::npos) << log;
}

}  // namespace
}  // namespace kelvara
