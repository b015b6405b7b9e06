#pragma once
// The operating system's credential store, as the secret store sees it: entries
// addressed by a service and a user name, each holding one secret.
//
// Every failure of a store that is not there at all (no Secret Service on the
// session bus) has kind NoService, so that callers tell "this computer has no
// credential store" from "it did not answer this time".
//
// Every operation but request_unlock ends within a short limit of its own (a
// second or a few), also when the store holds its name on the bus and never
// answers: that is a failure of kind Failed, like a locked store's, so that
// no caller is held for longer.
//
// Back ends: linux (the desktop's Secret Service through libsecret) and fake (in
// memory, for tests). A Windows back end would address the same entry as a generic
// credential by its target name.
#include <memory>
#include <string>
#include <string_view>

#include "support/result.h"

namespace kelvara {

struct CredentialEntry {
    std::string service;  // the application identifier
    std::string user;     // the secret's key
    // "{user}.{service}": the Windows generic credential's target name, by which
    // entries written by earlier runs are found there; the keyring item's label here.
    std::string target;
};

// The error of reading an entry that does not exist (kind NotFound).
inline constexpr const char* kNoCredentialEntry = "no such credential entry";

class CredentialStore {
public:
    virtual ~CredentialStore() = default;

    // The stored bytes, unchecked. A missing entry fails with kind NotFound;
    // every other failure carries the credential store's message. Never
    // prompts the user: an entry the store holds but cannot hand out (a locked
    // keyring) is a failure of another kind, never NotFound.
    virtual Result<std::string> read(const CredentialEntry& entry) = 0;
    // Creates the entry or replaces its secret.
    virtual Result<void> write(const CredentialEntry& entry, std::string_view secret) = 0;
    // true when an entry was removed, false when there was none.
    virtual Result<bool> erase(const CredentialEntry& entry) = 0;

    // Succeeds when entries can be read and written now (the collection new
    // entries go to exists and is unlocked). Fails with kind NoService when
    // there is no credential store at all; any other failure (locked, no
    // default collection, no answer) is of another kind and may clear by
    // itself later. Never prompts.
    virtual Result<void> check_open() = 0;
    // Asks the store to open itself, with its own prompt where the desktop can
    // show one; waits for the answer (run it off the main thread). Succeeds
    // when the store is open afterwards. Where no prompt can be shown it fails
    // without waiting for anyone.
    virtual Result<void> request_unlock() = 0;
};

// The platform's own credential store (libsecret on Linux).
std::shared_ptr<CredentialStore> make_system_credential_store();

}  // namespace kelvara
