#pragma once
// The few secrets that never go into the database (the title key, the device id
// the server issued, the server's bearer token), kept in the operating system's
// credential store. Nothing here writes to the log: neither keys nor values.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/credential_store.h"
#include "records/records.h"
#include "support/result.h"

namespace kelvara {

// The application identifier: the service every secret is filed under.
inline constexpr std::string_view kSecretService = "com.timekelvara.desktop";

// The keys in use. Only the last two are reachable from the page.
inline constexpr std::string_view kTitleKeySecret = "db_key";
inline constexpr std::string_view kDeviceIdSecret = "device_id";
inline constexpr std::string_view kSyncTokenSecret = "sync_token";

class SecretStore {
public:
    virtual ~SecretStore() = default;
    // The stored text, or none: a missing entry and every failure read alike.
    // For callers that have another value to fall back on; where "none" would
    // be acted on as "nothing stored", use lookup.
    virtual std::optional<std::string> get(std::string_view key) = 0;
    // Creates the entry or replaces its value; the credential store's message on failure.
    virtual Result<void> set(std::string_view key, std::string_view value) = 0;
    // Removes the entry; a missing entry counts as success.
    virtual Result<void> remove(std::string_view key) = 0;
    // Reads "sync_token": true when that read succeeds or the entry does not
    // exist. A locked keyring without that entry reads true here; state()
    // tells it from a usable one.
    virtual bool is_available() = 0;
    // A read that tells a missing entry from one that could not be read: a
    // missing entry fails with kind NotFound. Only that may lead a caller to
    // create a new value: replacing a title key that merely failed to read
    // would leave every stored title unreadable.
    virtual Result<std::string> lookup(std::string_view key) = 0;
    // Usable when the credential store is open and a read of "sync_token"
    // succeeds or finds no entry; Absent when there is no credential store at
    // all; Locked for everything else (locked, no answer, an unreadable entry),
    // which a later call may find changed.
    virtual SecretStoreState state() = 0;
    // Asks the credential store to open, with its own prompt where one can be
    // shown, and waits for the answer: never on the main thread.
    virtual Result<void> request_unlock() = 0;
    // For the program's stop: every operation under way ends at once, and
    // every later one fails at once (CredentialStore::close).
    virtual void close() = 0;
};

// The Windows target name of a key's credential: the key, a full stop and the
// service ("db_key.com.timekelvara.desktop"). Entries of earlier runs are found
// by it there, so its form never changes; here it is the keyring item's label.
std::string secret_target_name(std::string_view key, std::string_view service = kSecretService);

// The credential entry of a key: service, user name = the key unchanged, target
// name. A key that is not valid UTF-8 text (or holds a NUL) has no entry.
Result<CredentialEntry> secret_entry(std::string_view key, std::string_view service = kSecretService);

// The secret store over a credential store back end. It holds no state of its
// own: every operation addresses its entry afresh. Values are UTF-8 text; a
// stored value that is not reads as Failed (and so as none).
class KeychainSecretStore : public SecretStore {
public:
    explicit KeychainSecretStore(std::shared_ptr<CredentialStore> backend,
                                 std::string service = std::string(kSecretService));

    std::optional<std::string> get(std::string_view key) override;
    Result<void> set(std::string_view key, std::string_view value) override;
    Result<void> remove(std::string_view key) override;
    bool is_available() override;
    Result<std::string> lookup(std::string_view key) override;
    SecretStoreState state() override;
    Result<void> request_unlock() override;
    void close() override;

private:
    std::shared_ptr<CredentialStore> backend_;
    std::string service_;
};

// The page's view: exactly "device_id" and "sync_token", compared byte for byte.
bool is_page_secret_key(std::string_view key);

// The bodies of the page's secret commands. A key outside the page's list reads
// as none without touching the credential store; writing or deleting it fails
// with "\"{key}\" is not a stored secret". A read answers none only when the
// credential store said there is no such entry: the page takes none for
// "signed out", so a store that is locked, slow or unreadable fails the read
// with its message instead.
Result<std::optional<std::string>> secret_get(SecretStore& store, std::string_view key);
Result<void> secret_set(SecretStore& store, std::string_view key, std::string_view value);
Result<void> secret_delete(SecretStore& store, std::string_view key);

}  // namespace kelvara
