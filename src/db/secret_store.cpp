#include "db/secret_store.h"

#include <utility>

#include "support/unicode.h"

namespace kelvara {

namespace {

bool is_text(std::string_view s) { return s.find('\0') == std::string_view::npos && is_valid_utf8(s); }

std::string not_a_stored_secret(std::string_view key) { return '"' + std::string(key) + "\" is not a stored secret"; }

}  // namespace

std::string secret_target_name(std::string_view key, std::string_view service) {
    std::string target;
    target.reserve(key.size() + 1 + service.size());
    target += key;
    target += '.';
    target += service;
    return target;
}

Result<CredentialEntry> secret_entry(std::string_view key, std::string_view service) {
    if (!is_text(key)) return unexpected("the secret's key is not valid UTF-8 text");
    return CredentialEntry{std::string(service), std::string(key), secret_target_name(key, service)};
}

KeychainSecretStore::KeychainSecretStore(std::shared_ptr<CredentialStore> backend, std::string service)
    : backend_(std::move(backend)), service_(std::move(service)) {}

Result<std::string> KeychainSecretStore::lookup(std::string_view key) {
    auto entry = secret_entry(key, service_);
    if (!entry) return forward_error(std::move(entry));
    auto read = backend_->read(*entry);
    if (!read) return read;
    // The entry exists; a value that is not text is unreadable, not missing.
    if (!is_valid_utf8(*read)) return unexpected("the stored secret is not valid UTF-8 text");
    return read;
}

std::optional<std::string> KeychainSecretStore::get(std::string_view key) {
    auto found = lookup(key);
    if (!found) return std::nullopt;
    return std::move(*found);
}

Result<void> KeychainSecretStore::set(std::string_view key, std::string_view value) {
    auto entry = secret_entry(key, service_);
    if (!entry) return forward_error(std::move(entry));
    // Refused here rather than stored as something that would read back as none.
    if (!is_valid_utf8(value)) return unexpected("the secret is not valid UTF-8 text");
    return backend_->write(*entry, value);
}

Result<void> KeychainSecretStore::remove(std::string_view key) {
    auto entry = secret_entry(key, service_);
    if (!entry) return forward_error(std::move(entry));
    auto removed = backend_->erase(*entry);
    if (!removed) return forward_error(std::move(removed));
    return {};
}

bool KeychainSecretStore::is_available() {
    const auto found = lookup(kSyncTokenSecret);
    return found || found.error().kind() == ErrorKind::NotFound;
}

SecretStoreState KeychainSecretStore::state() {
    // A search of a locked keyring still finds no entry where there is none,
    // so a missing "sync_token" alone says nothing about whether a write would
    // be taken: the store's own answer comes first.
    const auto failed = [](const Error& error) {
        return error.kind() == ErrorKind::NoService ? SecretStoreState::Absent : SecretStoreState::Locked;
    };
    if (auto open = backend_->check_open(); !open) return failed(open.error());
    const auto found = lookup(kSyncTokenSecret);
    if (found || found.error().kind() == ErrorKind::NotFound) return SecretStoreState::Usable;
    return failed(found.error());
}

Result<void> KeychainSecretStore::request_unlock() { return backend_->request_unlock(); }

void KeychainSecretStore::close() { backend_->close(); }

bool is_page_secret_key(std::string_view key) { return key == kDeviceIdSecret || key == kSyncTokenSecret; }

Result<std::optional<std::string>> secret_get(SecretStore& store, std::string_view key) {
    if (!is_page_secret_key(key)) return std::optional<std::string>();
    auto found = store.lookup(key);
    if (found) return std::optional<std::string>(std::move(*found));
    if (found.error().kind() == ErrorKind::NotFound) return std::optional<std::string>();
    return forward_error(std::move(found));
}

Result<void> secret_set(SecretStore& store, std::string_view key, std::string_view value) {
    if (!is_page_secret_key(key)) return unexpected(not_a_stored_secret(key));
    return store.set(key, value);
}

Result<void> secret_delete(SecretStore& store, std::string_view key) {
    if (!is_page_secret_key(key)) return unexpected(not_a_stored_secret(key));
    return store.remove(key);
}

}  // namespace kelvara
