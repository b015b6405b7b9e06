#pragma once
// An in-memory credential store for tests: entries by (service, user), with the
// target name kept so tests can see how an entry was addressed, and failure
// injection per operation.
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/credential_store.h"

namespace kelvara {

class FakeCredentialStore : public CredentialStore {
public:
    struct Stored {
        std::string target;
        std::string secret;
    };

    Result<std::string> read(const CredentialEntry& entry) override;
    Result<void> write(const CredentialEntry& entry, std::string_view secret) override;
    Result<bool> erase(const CredentialEntry& entry) override;
    Result<void> check_open() override;
    Result<void> request_unlock() override;
    // Calls waiting on hang() end at once, as cut by the stop; later ones fail.
    void close() override;

    // While set, the operation fails with this message (and changes nothing).
    void fail_reads(std::optional<std::string> message);
    void fail_writes(std::optional<std::string> message);
    void fail_erases(std::optional<std::string> message);
    // Like a locked keyring: reads of existing entries fail, missing ones read
    // NotFound; writes and erases fail.
    void set_locked(bool locked);
    // Like a session with no credential store: every operation fails with kind NoService.
    void set_absent(bool absent);
    // Like a keyring that holds its name on the bus but does not answer: while
    // set, every operation waits until it is cleared (or the store closed),
    // however long that takes.
    void hang(bool hung);
    // Operations waiting for an answer now.
    int pending_calls() const;
    // Whether an unlock request opens a locked store (as a user answering the
    // prompt would) or is refused (dismissed, or no prompt could be shown).
    void answer_unlock_requests(bool unlock);
    int unlock_requests() const;

    // Direct access, bypassing failures: a secret as another program left it.
    void put(const CredentialEntry& entry, std::string secret);
    std::optional<Stored> stored(const std::string& service, const std::string& user) const;
    std::size_t size() const;
    // How many read/write/erase calls reached the store.
    int calls() const;

private:
    // An operation's turn: the lock, taken once the store answers, or the
    // store closed (`cut`: while the operation waited for it).
    struct Turn {
        std::unique_lock<std::mutex> lock;
        bool closed = false;
        bool cut = false;
    };
    Turn answer();

    mutable std::mutex mutex_;
    std::condition_variable hang_changed_;
    bool hung_ = false;
    bool closed_ = false;
    int pending_ = 0;
    std::map<std::pair<std::string, std::string>, Stored> entries_;
    std::optional<std::string> fail_read_, fail_write_, fail_erase_;
    bool locked_ = false;
    bool absent_ = false;
    bool unlock_on_request_ = false;
    int calls_ = 0;
    int unlock_requests_ = 0;
};

}  // namespace kelvara
