#include "platform/fake/fake_credential_store.h"

namespace kelvara {

namespace {
constexpr const char* kLocked = "the keyring that holds this secret is locked";
constexpr const char* kNoService = "The name org.freedesktop.secrets was not provided by any .service files";
}

Result<std::string> FakeCredentialStore::read(const CredentialEntry& entry) {
    auto turn = answer();
    if (turn.closed) return unexpected(kStoreClosed);
    ++calls_;
    if (absent_) return unexpected(kNoService, ErrorKind::NoService);
    if (fail_read_) return unexpected(*fail_read_);
    auto it = entries_.find({entry.service, entry.user});
    if (it == entries_.end()) return unexpected(kNoCredentialEntry, ErrorKind::NotFound);
    if (locked_) return unexpected(kLocked);
    return it->second.secret;
}

Result<void> FakeCredentialStore::write(const CredentialEntry& entry, std::string_view secret) {
    auto turn = answer();
    if (turn.closed) return unexpected(turn.cut ? kChangeCutAtStop : kStoreClosed);
    ++calls_;
    if (absent_) return unexpected(kNoService, ErrorKind::NoService);
    if (fail_write_) return unexpected(*fail_write_);
    if (locked_) return unexpected("Cannot create an item in a locked collection");
    entries_[{entry.service, entry.user}] = Stored{entry.target, std::string(secret)};
    return {};
}

Result<bool> FakeCredentialStore::erase(const CredentialEntry& entry) {
    auto turn = answer();
    if (turn.closed) return unexpected(turn.cut ? kChangeCutAtStop : kStoreClosed);
    ++calls_;
    if (absent_) return unexpected(kNoService, ErrorKind::NoService);
    if (fail_erase_) return unexpected(*fail_erase_);
    auto it = entries_.find({entry.service, entry.user});
    if (it == entries_.end()) return false;
    if (locked_) return unexpected("Cannot delete a locked item");
    entries_.erase(it);
    return true;
}

Result<void> FakeCredentialStore::check_open() {
    auto turn = answer();
    if (turn.closed) return unexpected(kStoreClosed);
    if (absent_) return unexpected(kNoService, ErrorKind::NoService);
    if (locked_) return unexpected("the default keyring is locked");
    return {};
}

Result<void> FakeCredentialStore::request_unlock() {
    auto turn = answer();
    if (turn.closed) return unexpected(kStoreClosed);
    ++unlock_requests_;
    if (absent_) return unexpected(kNoService, ErrorKind::NoService);
    if (locked_ && !unlock_on_request_) return unexpected("the keyring was not unlocked");
    locked_ = false;
    return {};
}

FakeCredentialStore::Turn FakeCredentialStore::answer() {
    Turn turn{std::unique_lock(mutex_)};
    if (closed_) {
        turn.closed = true;
        return turn;
    }
    ++pending_;
    hang_changed_.wait(turn.lock, [this] { return !hung_ || closed_; });
    --pending_;
    turn.closed = turn.cut = closed_;
    return turn;
}

void FakeCredentialStore::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    hang_changed_.notify_all();
}

void FakeCredentialStore::hang(bool hung) {
    {
        std::lock_guard lock(mutex_);
        hung_ = hung;
    }
    hang_changed_.notify_all();
}

int FakeCredentialStore::pending_calls() const {
    std::lock_guard lock(mutex_);
    return pending_;
}

void FakeCredentialStore::set_absent(bool absent) {
    std::lock_guard lock(mutex_);
    absent_ = absent;
}

void FakeCredentialStore::answer_unlock_requests(bool unlock) {
    std::lock_guard lock(mutex_);
    unlock_on_request_ = unlock;
}

int FakeCredentialStore::unlock_requests() const {
    std::lock_guard lock(mutex_);
    return unlock_requests_;
}

void FakeCredentialStore::fail_reads(std::optional<std::string> message) {
    std::lock_guard lock(mutex_);
    fail_read_ = std::move(message);
}

void FakeCredentialStore::fail_writes(std::optional<std::string> message) {
    std::lock_guard lock(mutex_);
    fail_write_ = std::move(message);
}

void FakeCredentialStore::fail_erases(std::optional<std::string> message) {
    std::lock_guard lock(mutex_);
    fail_erase_ = std::move(message);
}

void FakeCredentialStore::set_locked(bool locked) {
    std::lock_guard lock(mutex_);
    locked_ = locked;
}

void FakeCredentialStore::put(const CredentialEntry& entry, std::string secret) {
    std::lock_guard lock(mutex_);
    entries_[{entry.service, entry.user}] = Stored{entry.target, std::move(secret)};
}

std::optional<FakeCredentialStore::Stored> FakeCredentialStore::stored(const std::string& service,
                                                                       const std::string& user) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find({service, user});
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

std::size_t FakeCredentialStore::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

int FakeCredentialStore::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

}  // namespace kelvara
