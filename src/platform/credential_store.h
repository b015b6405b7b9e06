#pragma once
// The operating system's credential store, as the secret store sees it: entries
// addressed by a service and a user name, each holding one secret.
//
// Every failure of a store that is not there at all (no Secret Service on the
// session bus) has kind NoService, so that callers tell "this computer has no
// credential store" from "it did not answer this time".
//
// A question (read, check_open) ends within a short limit of its own (about a
// second), also when the store holds its name on the bus and never answers:
// that is a failure of kind Failed, like a locked store's, so that no caller
// is held for longer. A change (write, erase) is answered with what the store
// holds afterwards: it waits longer for the store's own answer, and where
// none comes it fails with kChangeUnknown, neither "done" nor "refused".
//
// close() is for the program's stop: from then on nothing waits on the store.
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

// A change that the store did not answer: it may still be made, or not.
inline constexpr const char* kChangeUnknown = "the keyring did not answer in time; whether the secret was changed is not known";
// A change cut short by the program's stop: the same, and nobody waits to find out.
inline constexpr const char* kChangeCutAtStop = "the program is ending; whether the secret was changed is not known";
// A question cut short by the program's stop, or asked after it.
inline constexpr const char* kStoreClosed = "the program is ending; the keyring's answer was not waited for";

class CredentialStore {
public:
    virtual ~CredentialStore() = default;

    // The stored bytes, unchecked. A missing entry fails with kind NotFound;
    // every other failure carries the credential store's message. Never
    // prompts the user: an entry the store holds but cannot hand out (a locked
    // keyring) is a failure of another kind, never NotFound.
    virtual Result<std::string> read(const CredentialEntry& entry) = 0;
    // Creates the entry or replaces its secret. Succeeds only when the store
    // holds the secret; a failure other than kChangeUnknown or
    // kChangeCutAtStop means the entry was left as it was, and stays so.
    virtual Result<void> write(const CredentialEntry& entry, std::string_view secret) = 0;
    // true when an entry was removed, false when there was none; failures as
    // for write.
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

    // For the program's stop, from any thread: every call under way ends at
    // once (a question with kStoreClosed, a change with kChangeCutAtStop) and
    // every later call fails at once with kStoreClosed. Returns without
    // waiting for anything.
    virtual void close() = 0;
};

// The platform's own credential store (libsecret on Linux).
std::shared_ptr<CredentialStore> make_system_credential_store();

}  // namespace kelvara
