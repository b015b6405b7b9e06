#include "db/secret_store.h"

#include <utility>

#include "support/unicode.h"

namespace kelvara {

namespace {

bool is_text(std::string_view s) { return s.find('\0') == std::string_view::npos && is_valid_utf8(s); }

std::string not_a_stored_secret(std::string_view key) {
    std::string msg;
    msg.reserve(key.size() + 26);
    msg += '"';
    msg += key;
    msg += "\" is not a stored secret";
    return msg;
}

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

SecretLookup KeychainSecretStore::lookup(std::string_view key) {
    SecretLookup out;
    auto entry = secret_entry(key, service_);
    if (!entry) {
        out.status = SecretLookup::Status::Failed;
        out.error = std::move(entry).error();
        return out;
    }
    CredentialRead read = backend_->read(*entry);
    switch (read.status) {
        case CredentialRead::Status::NotFound:
            out.status = SecretLookup::Status::NotFound;
            return out;
        case CredentialRead::Status::Failed:
            out.status = SecretLookup::Status::Failed;
            out.error = std::move(read.error);
            return out;
        case CredentialRead::Status::Found:
            break;
    }
    // The entry exists; a value that is not text is unreadable, not missing.
    if (!is_valid_utf8(read.secret)) {
        out.status = SecretLookup::Status::Failed;
        out.error = "the stored secret is not valid UTF-8 text";
        return out;
    }
    out.status = SecretLookup::Status::Found;
    out.value = std::move(read.secret);
    return out;
}

std::optional<std::string> KeychainSecretStore::get(std::string_view key) {
    SecretLookup found = lookup(key);
    if (found.status != SecretLookup::Status::Found) return std::nullopt;
    return std::move(found.value);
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
    return lookup(kSyncTokenSecret).status != SecretLookup::Status::Failed;
}

bool is_page_secret_key(std::string_view key) { return key == kDeviceIdSecret || key == kSyncTokenSecret; }

std::optional<std::string> secret_get(SecretStore& store, std::string_view key) {
    if (!is_page_secret_key(key)) return std::nullopt;
    return store.get(key);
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
