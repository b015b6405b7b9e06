/*
 * Runs the secret store on top of a fake credential store that each test also holds directly, so a
 * test can plant entries, make reads, writes or erases fail, and count the calls that got through.
 * Requests enter by two routes: the functions that serve the page, which refuse keys outside a
 * short list, and the store's own calls, which take other keys too. Answers are compared as short
 * texts such as "none", "value: ..." or "failed: ...", because telling a missing secret from one
 * that cannot be read is the rule most of these tests guard. The backend has to be arranged before
 * the read it is meant to affect.
 */
#include "db/secret_store.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/fake/fake_credential_store.h"
#include "records/json_forms.h"
#include "testing/secret_lookup.h"

namespace kelvara {
namespace {

// The backend is shared with the store, so what a test changes through backend_ is what store_
// meets on its next call. Members are initialised in the order they are declared, so backend_ has
// to stay above store_, which is built from it.
class SecretStoreTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeCredentialStore> backend_ = std::make_shared<FakeCredentialStore>();
    KeychainSecretStore store_{backend_};

    // Dereferences without a check, so the key must be one that secret_entry accepts; a key with a
    // NUL inside gives no entry.
    CredentialEntry entry(const std::string& key) { return *secret_entry(key); }
};

TEST_F(SecretStoreTest, WriteReadReplaceDelete) {
    EXPECT_EQ(testing::page_read_outcome(secret_get(store_, "device_id")), "none");
    EXPECT_EQ(testing::lookup_outcome(store_.lookup("device_id")), "missing");

    ASSERT_TRUE(secret_set(store_, "sync_token", "token-1").has_value());
    EXPECT_EQ(testing::page_read_outcome(secret_get(store_, "sync_token")), "value: token-1");
    ASSERT_TRUE(secret_set(store_, "sync_token", "token-2").has_value());
    EXPECT_EQ(testing::page_read_outcome(secret_get(store_, "sync_token")), "value: token-2");
    // Still one entry after two writes: the second write replaced the first instead of adding
    // another beside it.
    EXPECT_EQ(backend_->size(), 1u);

    ASSERT_TRUE(secret_delete(store_, "sync_token").has_value());
    EXPECT_EQ(testing::page_read_outcome(secret_get(store_, "sync_token")), "none");
    // A delete of something never stored succeeds.
    EXPECT_TRUE(secret_delete(store_, "device_id").has_value());
}

TEST_F(SecretStoreTest, EntriesAreAddressedByTargetNameAndUserName) {
    ASSERT_TRUE(secret_set(store_, "device_id", "dev-1").has_value());
    auto stored = backend_->stored("com.timekelvara.desktop", "device_id");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->target, "device_id.com.timekelvara.desktop");
    EXPECT_EQ(stored->secret, "dev-1");
    EXPECT_EQ(secret_target_name("db_key"), "db_key.com.timekelvara.desktop");
}

TEST_F(SecretStoreTest, OnlyDeviceIdAndSyncTokenAreReachableFromThePage) {
    // Stored by set-up, invisible to the page.
    ASSERT_TRUE(store_.set("db_key", std::string(64, 'a')).has_value());
    // These near misses really exist in the backend. A "none" for them below therefore shows that
    // the key was refused, not that nothing was found.
    backend_->put(entry("Sync_token"), "x");
    backend_->put(entry(" sync_token"), "x");
    // Read after the set-up, so that whatever the set-up added to the counter stays out of the
    // comparison at the end.
    const int calls_before = backend_->calls();

    // Keys are matched exactly: a capital letter, a space at either end or a trailing newline is
    // enough to be refused, with no trimming or case folding.
    for (const char* key : {"db_key", "Sync_token", " sync_token", "sync_token ", "", "device_id\n"}) {
        SCOPED_TRACE(key);
        // Built by appending: g++ 12 misreads "literal" + std::string under -O3 (-Wrestrict).
        const std::string refused = std::string(1, '"').append(key).append("\" is not a stored secret");
        // A refused key reads as plain "none", while set and delete answer with an error that
        // quotes the key.
        EXPECT_EQ(testing::page_read_outcome(secret_get(store_, key)), "none");
        auto set = secret_set(store_, key, "v");
        ASSERT_FALSE(set.has_value());
        EXPECT_EQ(set.error(), refused);
        auto del = secret_delete(store_, key);
        ASSERT_FALSE(del.has_value());
        EXPECT_EQ(del.error(), refused);
    }
    EXPECT_EQ(backend_->calls(), calls_before) << "a refused key reached the credential store";
    // The store's own get still finds the entry, so the limit belongs to the page functions, and
    // the refused delete left the secret in place.
    EXPECT_TRUE(store_.get("db_key").has_value());
}

TEST_F(SecretStoreTest, AvailableOnAnEmptyStoreAndWhileTheTokenIsReadable) {
    // A token that is missing does not count against the store; a token read that fails does, as
    // the later tests show.
    EXPECT_TRUE(store_.is_available());
    ASSERT_TRUE(store_.set("sync_token", "t").has_value());
    EXPECT_TRUE(store_.is_available());
}

// What the page is told about the store, as the command replies it.
TEST(SecretStoreState, TellsUsableFromLockedOrFailingFromAbsent) {
    struct Case {
        const char* name;
        std::function<void(FakeCredentialStore&)> arrange;
        const char* reply;
        bool available = false;  // secrets_available: the "sync_token" read alone
    };
    const auto with_token = [](FakeCredentialStore& s) { s.put(*secret_entry("sync_token"), "t"); };
    // The state and the availability flag part in one row: locked without a token gives "locked"
    // but available, because the lookup of the token merely reports it missing. A failing read and
    // an unreadable token are also told as "locked"; "absent" is kept for a session without a
    // credential store.
    const Case cases[] = {
        {"a token stored", with_token, R"("usable")", true},
        {"no token stored", [](FakeCredentialStore&) {}, R"("usable")", true},
        {"locked, with a token", [&](FakeCredentialStore& s) { with_token(s), s.set_locked(true); }, R"("locked")"},
        // The read alone finds no entry here: only the store's own answer tells.
        {"locked, no token", [](FakeCredentialStore& s) { s.set_locked(true); }, R"("locked")", true},
        {"no credential store on the session", [](FakeCredentialStore& s) { s.set_absent(true); }, R"("absent")"},
        {"open, but the read fails", [](FakeCredentialStore& s) { s.fail_reads("Timeout was reached"); },
         R"("locked")"},
        {"open, the token is not text",
         [](FakeCredentialStore& s) { s.put(*secret_entry("sync_token"), std::string("\xff", 1)); }, R"("locked")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto backend = std::make_shared<FakeCredentialStore>();
        c.arrange(*backend);
        // Built after arrange has run, so the store meets the arranged condition from its
        // construction on.
        KeychainSecretStore store(backend);
        EXPECT_EQ(to_json_text(store.state()), c.reply);
        EXPECT_EQ(store.is_available(), c.available);
    }
}

// The page takes none for "signed out" and would save that over the stored
// sign-in: none only where the keyring itself says there is no entry.
TEST(SecretGet, AnswersNoneOnlyForAnEntryTheKeyringSaysIsNotThere) {
    // Each condition is asked for two keys: with_token is the answer for sync_token, which is
    // stored, and without_token the answer for device_id, which is not.
    struct Case {
        const char* name;
        std::function<void(FakeCredentialStore&)> arrange;
        const char* with_token;
        const char* without_token;
    };
    // A locked keyring can still say that an entry is not there, so device_id stays "none" in that
    // row. In the three rows after it the backend gives no answer about the entry, so both keys
    // must fail with the same text.
    const Case cases[] = {
        {"usable", [](FakeCredentialStore&) {}, "value: tok", "none"},
        {"locked", [](FakeCredentialStore& s) { s.set_locked(true); },
         "failed: the keyring that holds this secret is locked", "none"},
        {"no answer in time", [](FakeCredentialStore& s) { s.fail_reads("the keyring did not answer in time"); },
         "failed: the keyring did not answer in time", "failed: the keyring did not answer in time"},
        {"no credential store", [](FakeCredentialStore& s) { s.set_absent(true); },
         "failed: The name org.freedesktop.secrets was not provided by any .service files",
         "failed: The name org.freedesktop.secrets was not provided by any .service files"},
        {"closed at the stop", [](FakeCredentialStore& s) { s.close(); },
         "failed: the program is ending; the keyring's answer was not waited for",
         "failed: the program is ending; the keyring's answer was not waited for"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto backend = std::make_shared<FakeCredentialStore>();
        // The token goes in before arrange, which may lock or close the backend.
        backend->put(*secret_entry("sync_token"), "tok");
        c.arrange(*backend);
        KeychainSecretStore store(backend);
        EXPECT_EQ(testing::page_read_outcome(secret_get(store, "sync_token")), c.with_token);
        EXPECT_EQ(testing::page_read_outcome(secret_get(store, "device_id")), c.without_token);
        // Keys the page cannot reach are none without asking.
        const int calls = backend->calls();
        EXPECT_EQ(testing::page_read_outcome(secret_get(store, "db_key")), "none");
        EXPECT_EQ(backend->calls(), calls);
    }
}

TEST_F(SecretStoreTest, AFailingStoreReadsAsNoneButLookupTellsItFromMissing) {
    ASSERT_TRUE(store_.set("db_key", "k").has_value());
    backend_->fail_reads("Secret Service unavailable");
    // get folds a failure into the same nullopt as a missing entry; a caller that has to know the
    // difference uses lookup.
    EXPECT_EQ(store_.get("db_key"), std::nullopt);
    EXPECT_EQ(testing::lookup_outcome(store_.lookup("db_key")), "failed: Secret Service unavailable");
    EXPECT_FALSE(store_.is_available());

    // Clears the read failure set above, so the errors that follow come from the write and the
    // erase alone.
    backend_->fail_reads(std::nullopt);
    backend_->fail_writes("write refused");
    backend_->fail_erases("delete refused");
    auto set = secret_set(store_, "device_id", "d");
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error(), "write refused");
    // Nothing is stored under device_id, since the set above failed, and deleting a missing entry
    // normally succeeds. The error therefore shows that a refusal by the backend is passed on.
    auto del = secret_delete(store_, "device_id");
    ASSERT_FALSE(del.has_value());
    EXPECT_EQ(del.error(), "delete refused");
}

TEST_F(SecretStoreTest, ALockedStoreReadsExistingEntriesAsFailed) {
    ASSERT_TRUE(store_.set("sync_token", "t").has_value());
    backend_->set_locked(true);
    EXPECT_EQ(store_.get("sync_token"), std::nullopt);
    EXPECT_TRUE(testing::lookup_outcome(store_.lookup("sync_token")).starts_with("failed: "));
    // The lock hides the value of an entry, not the fact that there is none, so a missing key is
    // still told as missing.
    EXPECT_EQ(testing::lookup_outcome(store_.lookup("device_id")), "missing");
    EXPECT_FALSE(store_.is_available());
    EXPECT_FALSE(store_.set("sync_token", "u").has_value());
    EXPECT_FALSE(store_.remove("sync_token").has_value());
}

TEST_F(SecretStoreTest, AStoredValueThatIsNotTextIsUnreadableNotMissing) {
    // Put straight into the backend because the store's own set refuses text that is not UTF-8.
    // The bytes 0xFF and 0xFE occur in no valid UTF-8 text.
    backend_->put(entry("sync_token"), std::string("\xff\xfe", 2));
    EXPECT_EQ(testing::page_read_outcome(secret_get(store_, "sync_token")),
              "failed: the stored secret is not valid UTF-8 text");
    EXPECT_TRUE(testing::lookup_outcome(store_.lookup("sync_token")).starts_with("failed: "));
    EXPECT_FALSE(store_.is_available());
}

TEST_F(SecretStoreTest, ValuesTravelUnchanged) {
    // The explicit length 3 keeps the NUL and the "b" after it; built from the bare literal, the
    // string would end at "a".
    for (std::string value : {std::string(""), std::string("  spaced  "), std::string("żółw ✓"),
                              std::string("a\0b", 3)}) {
        ASSERT_TRUE(secret_set(store_, "device_id", value).has_value());
        EXPECT_EQ(testing::page_read_outcome(secret_get(store_, "device_id")), "value: " + value);
    }
    // What could never read back is refused on the way in.
    EXPECT_FALSE(store_.set("device_id", std::string("\xc3", 1)).has_value());
    // A NUL is allowed inside a value, as the loop above shows, but not inside a key.
    EXPECT_FALSE(secret_entry(std::string("a\0b", 3)).has_value());
    EXPECT_FALSE(store_.set(std::string("\xff", 1), "v").has_value());
}

}  // namespace
}  // namespace kelvara
