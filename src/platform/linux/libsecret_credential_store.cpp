#include "platform/linux/libsecret_credential_store.h"

#include <libsecret/secret.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/deadline.h"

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
// A D-Bus call's own timeout, behind each operation's limit: it holds should
// no thread for the limit be had.
constexpr int kCallTimeoutMs = 1000;

constexpr const char* kNoAnswer = "the keyring did not answer in time";
constexpr const char* kChangeNotMade = "the keyring did not answer in time; the secret was left as it was";

// One operation's hold on the keyring: every call it makes takes this
// cancellable, which is cancelled once its limit (if any) has passed or the
// store is closed, so that the operation as a whole ends then.
class Call {
public:
    Call(KeyringCalls& calls, std::optional<std::chrono::milliseconds> limit)
        : calls_(calls), cancellable_(g_cancellable_new()) {
        calls_.add(cancellable_.get());
        if (limit) deadline_.emplace(*limit, [c = cancellable_.get()] { g_cancellable_cancel(c); });
    }
    ~Call() {
        deadline_.reset();  // its timer is joined before the cancellable goes
        calls_.remove(cancellable_.get());
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    GCancellable* cancellable() const { return cancellable_.get(); }
    // Ended from outside, by its limit or by the stop.
    bool cut() const { return g_cancellable_is_cancelled(cancellable_.get()) != FALSE; }
    bool closed() const { return calls_.closed(); }

private:
    struct Unref {
        void operator()(GCancellable* c) const { g_object_unref(c); }
    };
    KeyringCalls& calls_;
    std::unique_ptr<GCancellable, Unref> cancellable_;
    std::optional<Deadline> deadline_;
};

std::string message_of(GError* error, const char* fallback) {
    return error && error->message ? std::string(error->message) : std::string(fallback);
}

// What the library says when its call found nobody behind the Secret
// Service's name. It says the same of a keyring that has just gone (the name
// of the process it last reached), so it is taken as "no Secret Service" only
// once the bus has confirmed that nobody owns the name (nobody_owns_service).
bool no_service(const GError* error) {
    if (!error) return false;
    return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_EXEC_FAILED);
}

// Whether a failed change may still have reached the keyring and been carried
// out: it was cut short, or the keyring's answer was lost on the way. Any
// other failure is the keyring's own refusal, or a call that never left.
bool outcome_unknown(const GError* error, const Call& call) {
    if (call.cut()) return true;
    if (!error) return false;
    if (error->domain == G_IO_ERROR) {
        return error->code == G_IO_ERROR_CANCELLED || error->code == G_IO_ERROR_TIMED_OUT ||
               error->code == G_IO_ERROR_CLOSED || error->code == G_IO_ERROR_BROKEN_PIPE ||
               error->code == G_IO_ERROR_CONNECTION_CLOSED;
    }
    if (error->domain == G_DBUS_ERROR) {
        return error->code == G_DBUS_ERROR_NO_REPLY || error->code == G_DBUS_ERROR_TIMEOUT ||
               error->code == G_DBUS_ERROR_TIMED_OUT || error->code == G_DBUS_ERROR_DISCONNECTED;
    }
    return false;
}

constexpr const char* kSecretsName = "org.freedesktop.secrets";
constexpr const char* kSecretsPath = "/org/freedesktop/secrets";

// Whether the bus says that no process owns the Secret Service's name. Where
// the bus cannot say (no answer in time, the call cut), the name may well be
// owned: false.
bool nobody_owns_service(const Call& call) {
    GError* raw = nullptr;
    std::unique_ptr<GDBusConnection, ObjectUnref> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, call.cancellable(), &raw));
    ErrorPtr error(raw);
    if (!bus) return false;
    raw = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kSecretsName),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                                                  call.cancellable(), &raw);
    error.reset(raw);
    if (!reply) return false;
    gboolean owned = TRUE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned == FALSE;
}

// A call cut short says so; it is never "no service" nor "not found": the
// keyring is there and may answer later. "No service" is said only where
// nobody owns the Secret Service's name: on it a caller may keep a secret
// elsewhere, in the clear.
Unexpected<Error> failure(GError* error, const char* fallback, const Call& call) {
    if (call.cut() && (!error || g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)))
        return unexpected(call.closed() ? kStoreClosed : kNoAnswer, ErrorKind::Failed);
    const bool absent = no_service(error) && nobody_owns_service(call);
    return unexpected(message_of(error, fallback), absent ? ErrorKind::NoService : ErrorKind::Failed);
}

// The failure of a change before it asked the keyring for anything.
Unexpected<Error> not_sent(Error error, const Call& call) {
    if (call.cut() && !call.closed()) return unexpected(kChangeNotMade, ErrorKind::Failed);
    return Unexpected<Error>(std::move(error));
}

// The session bus; with none at all there is no Secret Service either.
Result<GDBusConnection*> session_bus(const Call& call) {
    GError* raw = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, call.cancellable(), &raw);
    ErrorPtr error(raw);
    if (!bus && call.cut()) return unexpected(call.closed() ? kStoreClosed : kNoAnswer);
    if (!bus) return unexpected(message_of(error.get(), "there is no session bus"), ErrorKind::NoService);
    return bus;
}

// One call to the Secret Service, answered afresh (no cached property).
Result<GVariant*> call_secrets(GDBusConnection* bus, const char* path, const char* interface, const char* method,
                               GVariant* args, const GVariantType* reply_type, const Call& call) {
    GError* raw = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, kSecretsName, path, interface, method, args, reply_type,
                                                  G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                                                  call.cancellable(), &raw);
    ErrorPtr error(raw);
    if (!reply) return failure(error.get(), "the Secret Service did not answer", call);
    return reply;
}

// The object path of the collection new entries go to; "/" when there is none.
Result<std::string> default_collection_path(GDBusConnection* bus, const Call& call) {
    auto reply = call_secrets(bus, kSecretsPath, "org.freedesktop.Secret.Service", "ReadAlias",
                              g_variant_new("(s)", "default"), G_VARIANT_TYPE("(o)"), call);
    if (!reply) return forward_error(std::move(reply));
    const gchar* path = nullptr;
    g_variant_get(*reply, "(&o)", &path);
    std::string out(path ? path : "/");
    g_variant_unref(*reply);
    return out;
}

Result<bool> collection_locked(GDBusConnection* bus, const std::string& path, const Call& call) {
    auto reply = call_secrets(bus, path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                              g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"),
                              G_VARIANT_TYPE("(v)"), call);
    if (!reply) return forward_error(std::move(reply));
    GVariant* value = nullptr;
    g_variant_get(*reply, "(v)", &value);
    const bool locked = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) ? g_variant_get_boolean(value) != FALSE : true;
    if (value) g_variant_unref(value);
    g_variant_unref(*reply);
    return locked;
}

constexpr const char* kNoDefaultKeyring = "there is no default keyring to store secrets in";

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
Result<ItemListPtr> find_items(const CredentialEntry& entry, bool load_secrets, const Call& call) {
    auto attrs = attributes_of(entry);
    GError* raw = nullptr;
    const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL |
                                                      (load_secrets ? SECRET_SEARCH_LOAD_SECRETS : 0));
    GList* items = secret_service_search_sync(nullptr, schema(), attrs.get(), flags, call.cancellable(), &raw);
    ErrorPtr error(raw);
    if (error) {
        g_list_free_full(items, g_object_unref);
        return failure(error.get(), "the keyring could not be searched", call);
    }
    return ItemListPtr(items);
}

// The secrets of the unlocked items of a search made with their secrets, in
// the search's order, and whether any item was locked (its secret unseen).
struct UnlockedSecrets {
    std::vector<std::string> values;
    bool locked = false;
};

UnlockedSecrets unlocked_secrets(GList* items) {
    UnlockedSecrets found;
    for (GList* l = items; l; l = l->next) {
        auto* item = static_cast<SecretItem*>(l->data);
        if (secret_item_get_locked(item)) {
            found.locked = true;
            continue;
        }
        std::unique_ptr<SecretValue, ValueUnref> value(secret_item_get_secret(item));
        if (!value) continue;
        gsize length = 0;
        const gchar* bytes = secret_value_get(value.get(), &length);
        found.values.emplace_back(bytes ? bytes : "", bytes ? length : 0);
    }
    return found;
}

// The Secret Service and the collection new entries go to (the "default" alias).
struct DefaultCollection {
    std::unique_ptr<SecretService, ObjectUnref> service;
    std::unique_ptr<SecretCollection, ObjectUnref> collection;
};

Result<DefaultCollection> default_collection(const Call& call) {
    GError* raw = nullptr;
    DefaultCollection found;
    found.service.reset(secret_service_get_sync(SECRET_SERVICE_NONE, call.cancellable(), &raw));
    ErrorPtr error(raw);
    if (!found.service) return failure(error.get(), "the Secret Service could not be reached", call);
    raw = nullptr;
    found.collection.reset(secret_collection_for_alias_sync(found.service.get(), SECRET_COLLECTION_DEFAULT,
                                                            SECRET_COLLECTION_NONE, call.cancellable(), &raw));
    error.reset(raw);
    if (error) return failure(error.get(), "the default keyring could not be opened", call);
    if (!found.collection) return unexpected(kNoDefaultKeyring);
    return found;
}

// The service's prompt, run and waited for over the bus. libsecret's own
// (secret_service_unlock_sync) answers a prompt whose keyring went away with
// neither a result nor an error, and dismisses it at a stop; gnome-keyring
// (42) ends itself on a Dismiss while its prompter is showing, taking every
// program's keyring with it.
struct PromptWait {
    bool completed = false;
    bool dismissed = true;
    bool vanished = false;
    bool cut = false;
    std::vector<std::string> unlocked;
};

void on_prompt_completed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                         gpointer data) {
    auto* wait = static_cast<PromptWait*>(data);
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bv)"))) return;
    gboolean dismissed = TRUE;
    GVariant* result = nullptr;
    g_variant_get(parameters, "(bv)", &dismissed, &result);
    wait->completed = true;
    wait->dismissed = dismissed != FALSE;
    if (result && g_variant_is_of_type(result, G_VARIANT_TYPE_OBJECT_PATH_ARRAY)) {
        GVariantIter iter;
        const gchar* path = nullptr;
        g_variant_iter_init(&iter, result);
        while (g_variant_iter_next(&iter, "&o", &path)) wait->unlocked.emplace_back(path);
    }
    if (result) g_variant_unref(result);
}

void on_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                      gpointer data) {
    const gchar* new_owner = nullptr;
    g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &new_owner);
    if (!new_owner || !*new_owner) static_cast<PromptWait*>(data)->vanished = true;
}

gboolean on_prompt_cut(GCancellable*, gpointer data) {
    static_cast<PromptWait*>(data)->cut = true;
    return G_SOURCE_REMOVE;
}

// The unique bus name of the process that owns the Secret Service's name.
Result<std::string> service_owner(GDBusConnection* bus, const Call& call) {
    GError* raw = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", kSecretsName),
                                                  G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                                                  call.cancellable(), &raw);
    ErrorPtr error(raw);
    if (!reply) return failure(error.get(), "the Secret Service could not be reached", call);
    const gchar* owner = nullptr;
    g_variant_get(reply, "(&s)", &owner);
    std::string out(owner ? owner : "");
    g_variant_unref(reply);
    return out;
}

Result<void> unlock_with_prompt(GDBusConnection* bus, const std::string& collection, const Call& call) {
    auto owner = service_owner(bus, call);
    if (!owner) return forward_error(std::move(owner));
    const gchar* objects[] = {collection.c_str()};
    auto reply = call_secrets(bus, kSecretsPath, "org.freedesktop.Secret.Service", "Unlock",
                              g_variant_new("(@ao)", g_variant_new_objv(objects, 1)), G_VARIANT_TYPE("(aoo)"), call);
    if (!reply) return forward_error(std::move(reply));
    GVariant* unlocked = nullptr;
    const gchar* prompt_path = nullptr;
    g_variant_get(*reply, "(@ao&o)", &unlocked, &prompt_path);
    const bool opened = g_variant_n_children(unlocked) > 0;
    const std::string prompt(prompt_path ? prompt_path : "/");
    g_variant_unref(unlocked);
    g_variant_unref(*reply);
    if (prompt == "/") {
        if (opened) return {};
        return unexpected("the keyring was not unlocked");
    }

    // The answers come to a context of this thread's own, waited on below.
    PromptWait wait;
    std::unique_ptr<GMainContext, decltype(&g_main_context_unref)> context(g_main_context_new(), &g_main_context_unref);
    g_main_context_push_thread_default(context.get());
    const guint completed =
        g_dbus_connection_signal_subscribe(bus, owner->c_str(), "org.freedesktop.Secret.Prompt", "Completed",
                                           prompt.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_prompt_completed, &wait, nullptr);
    const guint gone = g_dbus_connection_signal_subscribe(
        bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
        owner->c_str(), G_DBUS_SIGNAL_FLAGS_NONE, on_owner_changed, &wait, nullptr);
    GSource* cut = g_cancellable_source_new(call.cancellable());
    g_source_set_callback(cut, G_SOURCE_FUNC(on_prompt_cut), &wait, nullptr);
    g_source_attach(cut, context.get());

    // Shows the prompt; where none can be shown the service dismisses it at once.
    GError* raw = nullptr;
    GVariant* shown = g_dbus_connection_call_sync(bus, owner->c_str(), prompt.c_str(), "org.freedesktop.Secret.Prompt",
                                                  "Prompt", g_variant_new("(s)", ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                  kCallTimeoutMs, call.cancellable(), &raw);
    ErrorPtr error(raw);
    if (shown) g_variant_unref(shown);
    while (!error && !wait.completed && !wait.vanished && !wait.cut) g_main_context_iteration(context.get(), TRUE);

    g_source_destroy(cut);
    g_source_unref(cut);
    g_dbus_connection_signal_unsubscribe(bus, completed);
    g_dbus_connection_signal_unsubscribe(bus, gone);
    // What the bus delivered meanwhile finds its subscriptions gone.
    while (g_main_context_iteration(context.get(), FALSE)) {
    }
    g_main_context_pop_thread_default(context.get());

    // At the stop the prompt is left to the person (see PromptWait).
    if (wait.cut || call.cut()) return unexpected(kStoreClosed);
    if (error) return failure(error.get(), "the keyring's prompt could not be shown", call);
    if (wait.vanished) return unexpected("the keyring went away before it was unlocked");
    if (wait.dismissed || std::find(wait.unlocked.begin(), wait.unlocked.end(), collection) == wait.unlocked.end())
        return unexpected("the keyring was not unlocked");
    return {};
}

}  // namespace

void KeyringCalls::add(GCancellable* cancellable) {
    {
        std::lock_guard lock(mutex_);
        if (!closed_) {
            live_.push_back(cancellable);
            return;
        }
    }
    g_cancellable_cancel(cancellable);
}

void KeyringCalls::remove(GCancellable* cancellable) {
    std::lock_guard lock(mutex_);
    std::erase(live_, cancellable);
}

bool KeyringCalls::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

void KeyringCalls::close() {
    std::vector<GCancellable*> cut;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        // Held past the lock: a call ending meanwhile drops its own reference.
        for (GCancellable* each : live_) cut.push_back(static_cast<GCancellable*>(g_object_ref(each)));
    }
    // Outside the lock: cancelling runs the calls' own handlers.
    for (GCancellable* each : cut) {
        g_cancellable_cancel(each);
        g_object_unref(each);
    }
}

Result<std::string> LibsecretCredentialStore::read(const CredentialEntry& entry) {
    if (!valid_entry(entry)) return unexpected(kInvalidEntry);
    const Call call(calls_, limits_.question);
    auto items = find_items(entry, true, call);
    if (!items) return forward_error(std::move(items));
    if (!*items) return unexpected(kNoCredentialEntry, ErrorKind::NotFound);
    auto found = unlocked_secrets(items->get());
    if (!found.values.empty()) return std::move(found.values.front());
    // The entry exists but cannot be handed out: never report that as missing,
    // or a caller would create a new secret over the one it cannot see.
    return unexpected(found.locked ? "the keyring that holds this secret is locked"
                                   : "the stored secret could not be read");
}

LibsecretCredentialStore::Held LibsecretCredentialStore::read_back(const CredentialEntry& entry,
                                                                   std::optional<std::string_view> secret) {
    const auto until = std::chrono::steady_clock::now() + limits_.read_back;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return Held::Unknown;
        const Call call(calls_, std::min(limits_.question, left));
        auto items = find_items(entry, secret.has_value(), call);
        if (!items) {
            // Not answered yet: asked again, behind the change all the same.
            // The keyring's own refusal to search tells nothing of the change.
            if (call.cut() && !call.closed()) continue;
            return Held::Unknown;
        }
        if (!secret) return *items ? Held::Unchanged : Held::Changed;
        const auto found = unlocked_secrets(items->get());
        if (std::find(found.values.begin(), found.values.end(), *secret) != found.values.end()) return Held::Changed;
        // An item it cannot show may hold the new secret.
        return found.locked ? Held::Unknown : Held::Unchanged;
    }
}

Result<void> LibsecretCredentialStore::settle_unanswered(const CredentialEntry& entry,
                                                         std::optional<std::string_view> secret) {
    // At the stop nobody waits to find out.
    if (calls_.closed()) return unexpected(kChangeCutAtStop);
    switch (read_back(entry, secret)) {
        case Held::Changed: return {};
        case Held::Unchanged: return unexpected(kChangeNotMade);
        case Held::Unknown: break;
    }
    return unexpected(calls_.closed() ? kChangeCutAtStop : kChangeUnknown);
}

Result<void> LibsecretCredentialStore::write(const CredentialEntry& entry, std::string_view secret) {
    if (!valid_entry(entry)) return unexpected(kInvalidEntry);
    {
        const Call call(calls_, limits_.change);
        // Until the item is created nothing has been asked to change.
        auto target = default_collection(call);
        if (!target) return not_sent(std::move(target).error(), call);

        const std::string copy(secret);  // secret_value_new needs a non-null pointer, also when empty
        std::unique_ptr<SecretValue, ValueUnref> value(
            secret_value_new(copy.c_str(), static_cast<gssize>(copy.size()), "text/plain"));
        auto attrs = attributes_of(entry);
        GError* raw = nullptr;
        std::unique_ptr<SecretItem, ObjectUnref> item(
            secret_item_create_sync(target->collection.get(), schema(), attrs.get(), entry.target.c_str(), value.get(),
                                    SECRET_ITEM_CREATE_REPLACE, call.cancellable(), &raw));
        ErrorPtr error(raw);
        if (item) return {};
        if (!outcome_unknown(error.get(), call)) return failure(error.get(), "the secret could not be stored", call);
    }
    return settle_unanswered(entry, secret);
}

Result<bool> LibsecretCredentialStore::erase(const CredentialEntry& entry) {
    if (!valid_entry(entry)) return unexpected(kInvalidEntry);
    {
        const Call call(calls_, limits_.change);
        auto items = find_items(entry, false, call);
        if (!items) return not_sent(std::move(items).error(), call);
        bool removed = false;
        bool unanswered = false;
        for (GList* l = items->get(); l && !unanswered; l = l->next) {
            GError* raw = nullptr;
            const gboolean ok = secret_item_delete_sync(static_cast<SecretItem*>(l->data), call.cancellable(), &raw);
            ErrorPtr error(raw);
            if (ok) {
                removed = true;
            } else if (outcome_unknown(error.get(), call)) {
                unanswered = true;
            } else {
                return failure(error.get(), "the secret could not be deleted", call);
            }
        }
        if (!unanswered) return removed;
    }
    auto settled = settle_unanswered(entry, std::nullopt);
    if (!settled) return forward_error(std::move(settled));
    return true;
}

Result<void> LibsecretCredentialStore::check_open() {
    const Call call(calls_, limits_.question);
    auto bus = session_bus(call);
    if (!bus) return forward_error(std::move(bus));
    std::unique_ptr<GDBusConnection, ObjectUnref> held(*bus);
    auto path = default_collection_path(*bus, call);
    if (!path) return forward_error(std::move(path));
    if (*path == "/") return unexpected(kNoDefaultKeyring);
    auto locked = collection_locked(*bus, *path, call);
    if (!locked) return forward_error(std::move(locked));
    if (*locked) return unexpected("the default keyring is locked");
    return {};
}

Result<void> LibsecretCredentialStore::request_unlock() {
    // Making a first keyring (no default collection) is the desktop's business,
    // not an unlock. Finding the keyring is a question like any other; only the
    // prompt below may wait for as long as the person takes (or until the stop).
    std::unique_ptr<GDBusConnection, ObjectUnref> bus;
    std::string collection;
    {
        const Call call(calls_, limits_.question);
        auto found = session_bus(call);
        if (!found) return forward_error(std::move(found));
        bus.reset(*found);
        auto path = default_collection_path(bus.get(), call);
        if (!path) return forward_error(std::move(path));
        if (*path == "/") return unexpected(kNoDefaultKeyring);
        collection = std::move(*path);
    }
    const Call prompt(calls_, std::nullopt);
    return unlock_with_prompt(bus.get(), collection, prompt);
}

void LibsecretCredentialStore::close() { calls_.close(); }

std::shared_ptr<CredentialStore> make_system_credential_store() {
    return std::make_shared<LibsecretCredentialStore>();
}

}  // namespace kelvara
