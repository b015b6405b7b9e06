#include "platform/linux/libsecret_credential_store.h"

#include <libsecret/secret.h>

#include <memory>
#include <string>

namespace kelvara {

namespace {

// Items are matched by their attributes alone, whichever schema name wrote them.
const SecretSchema* schema() {
    static SecretSchema* const s =
        secret_schema_new("org.freedesktop.Secret.Generic", SECRET_SCHEMA_DONT_MATCH_NAME, "service",
                          SECRET_SCHEMA_ATTRIBUTE_STRING, "account", SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
    return s;
}

struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
struct HashTableUnref {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct ObjectUnref {
    void operator()(gpointer o) const { g_object_unref(o); }
};
struct ValueUnref {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};
struct ItemListFree {
    void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};

using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;
using ItemListPtr = std::unique_ptr<GList, ItemListFree>;

std::string message_of(GError* error, const char* fallback) {
    return error && error->message ? std::string(error->message) : std::string(fallback);
}

bool valid_name(const std::string& s) {
    return g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr) != FALSE;
}

bool valid_entry(const CredentialEntry& entry) {
    return valid_name(entry.service) && valid_name(entry.user) && valid_name(entry.target);
}

constexpr const char* kInvalidEntry = "credential entry names must be valid UTF-8 text";

// The table points into entry's strings: keep entry alive while it is used.
AttributesPtr attributes_of(const CredentialEntry& entry) {
    AttributesPtr attrs(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(attrs.get(), const_cast<char*>("service"), const_cast<char*>(entry.service.c_str()));
    g_hash_table_insert(attrs.get(), const_cast<char*>("account"), const_cast<char*>(entry.user.c_str()));
    return attrs;
}

// Every item of any collection carrying the entry's attributes, locked or not.
// With load_secrets the secrets of unlocked items come along.
Result<ItemListPtr> find_items(const CredentialEntry& entry, bool load_secrets) {
    auto attrs = attributes_of(entry);
    GError* raw = nullptr;
    const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL |
                                                      (load_secrets ? SECRET_SEARCH_LOAD_SECRETS : 0));
    GList* items = secret_service_search_sync(nullptr, schema(), attrs.get(), flags, nullptr, &raw);
    ErrorPtr error(raw);
    if (error) {
        g_list_free_full(items, g_object_unref);
        return unexpected(message_of(error.get(), "the keyring could not be searched"));
    }
    return ItemListPtr(items);
}

}  // namespace

Result<std::string> LibsecretCredentialStore::read(const CredentialEntry& entry) {
    if (!valid_entry(entry)) return unexpected(kInvalidEntry);
    auto items = find_items(entry, true);
    if (!items) return forward_error(std::move(items));
    if (!*items) return unexpected(kNoCredentialEntry, ErrorKind::NotFound);
    bool locked = false;
    for (GList* l = items->get(); l; l = l->next) {
        auto* item = static_cast<SecretItem*>(l->data);
        if (secret_item_get_locked(item)) {
            locked = true;
            continue;
        }
        std::unique_ptr<SecretValue, ValueUnref> value(secret_item_get_secret(item));
        if (!value) continue;
        gsize length = 0;
        const gchar* bytes = secret_value_get(value.get(), &length);
        return std::string(bytes ? bytes : "", bytes ? length : 0);
    }
    // The entry exists but cannot be handed out: never report that as missing,
    // or a caller would create a new secret over the one it cannot see.
    return unexpected(locked ? "the keyring that holds this secret is locked" : "the stored secret could not be read");
}

Result<void> LibsecretCredentialStore::write(const CredentialEntry& entry, std::string_view secret) {
    if (!valid_entry(entry)) return unexpected(kInvalidEntry);
    GError* raw = nullptr;
    std::unique_ptr<SecretService, ObjectUnref> service(secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &raw));
    ErrorPtr error(raw);
    if (!service) return unexpected(message_of(error.get(), "the Secret Service could not be reached"));
    raw = nullptr;
    std::unique_ptr<SecretCollection, ObjectUnref> collection(secret_collection_for_alias_sync(
        service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &raw));
    error.reset(raw);
    if (error) return unexpected(message_of(error.get(), "the default keyring could not be opened"));
    if (!collection) return unexpected("there is no default keyring to store secrets in");

    const std::string copy(secret);  // secret_value_new needs a non-null pointer, also when empty
    std::unique_ptr<SecretValue, ValueUnref> value(
        secret_value_new(copy.c_str(), static_cast<gssize>(copy.size()), "text/plain"));
    auto attrs = attributes_of(entry);
    raw = nullptr;
    std::unique_ptr<SecretItem, ObjectUnref> item(secret_item_create_sync(collection.get(), schema(), attrs.get(),
                                                                          entry.target.c_str(), value.get(),
                                                                          SECRET_ITEM_CREATE_REPLACE, nullptr, &raw));
    error.reset(raw);
    if (!item) return unexpected(message_of(error.get(), "the secret could not be stored"));
    return {};
}

Result<bool> LibsecretCredentialStore::erase(const CredentialEntry& entry) {
    if (!valid_entry(entry)) return unexpected(kInvalidEntry);
    auto items = find_items(entry, false);
    if (!items) return forward_error(std::move(items));
    bool removed = false;
    for (GList* l = items->get(); l; l = l->next) {
        GError* raw = nullptr;
        const gboolean ok = secret_item_delete_sync(static_cast<SecretItem*>(l->data), nullptr, &raw);
        ErrorPtr error(raw);
        if (!ok) return unexpected(message_of(error.get(), "the secret could not be deleted"));
        removed = true;
    }
    return removed;
}

std::shared_ptr<CredentialStore> make_system_credential_store() {
    return std::make_shared<LibsecretCredentialStore>();
}

}  // namespace kelvara
