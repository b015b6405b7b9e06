// The secret store against a real Secret Service (gnome-keyring), as
// scripts/with-session provides it. Without a session bus the tests fail in CI
// and are skipped elsewhere.
//
// Every test here files its entries under a service name of its own, so test
// programs sharing the session's keyring never see each other's entries. The
// locked-keyring test locks a keyring of its own, in a private session bus
// started for it, so nothing else running in the session is affected.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/secret_store.h"
#include "platform/credential_store.h"
#include "platform/linux/libsecret_credential_store.h"
#include "support/uuid.h"
#include "testing/child_process.h"
#include "testing/keyring_session.h"
#include "testing/private_home.h"
#include "testing/requirements.h"
#include "testing/secret_lookup.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace kelvara {
namespace {

constexpr const char* kChildMarker = "KELVARA_LOCKED_KEYRING_CHILD";
// Guards only the throwaway keyring of the locked-keyring test.
constexpr const char* kLockTestPassword = "kelvara-lock-test";

bool has_session_bus() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return address && *address;
}

std::string unique_service() { return "com.timekelvara.desktop.test-" + new_uuid_v4_text(); }

// Items carrying the entry's attributes in any collection, counted straight
// through libsecret, and the label of the first.
struct ItemsSeen {
    unsigned count = 0;
    std::string label;
};

ItemsSeen items_of(const std::string& service, const std::string& account) {
    GError* error = nullptr;
    GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(attrs, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
    GList* items = secret_service_search_sync(nullptr, nullptr, attrs, SECRET_SEARCH_ALL, nullptr, &error);
    g_hash_table_unref(attrs);
    ItemsSeen seen;
    if (error) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
        return seen;
    }
    seen.count = g_list_length(items);
    if (items) {
        gchar* label = secret_item_get_label(static_cast<SecretItem*>(items->data));
        seen.label = label ? label : "";
        g_free(label);
    }
    g_list_free_full(items, g_object_unref);
    return seen;
}

class Keyring : public ::testing::Test {
protected:
    void SetUp() override {
        KELVARA_NEEDS(has_session_bus(), "no D-Bus session bus; run under scripts/with-session");
        KELVARA_NEEDS(store_.is_available(), "no Secret Service on the session bus; run under scripts/with-session");
        reachable_ = true;
    }
    void TearDown() override {
        // Without a bus, a libsecret call would make GLib launch one that outlives the test.
        if (!reachable_) return;
        for (const char* key : {"device_id", "sync_token", "db_key"}) (void)store_.remove(key);
    }

    bool reachable_ = false;

    std::string service_ = unique_service();
    KeychainSecretStore store_{make_system_credential_store(), service_};
};

TEST_F(Keyring, WriteOverwriteReadDelete) {
    EXPECT_EQ(testing::lookup_outcome(store_.lookup("sync_token")), "missing");
    EXPECT_EQ(testing::page_read_outcome(secret_get(store_, "sync_token")), "none");

    auto written = secret_set(store_, "sync_token", "first-token");
    ASSERT_TRUE(written.has_value()) << written.error();
    EXPECT_EQ(testing::page_read_outcome(secret_get(store_, "sync_token")), "value: first-token");

    written = secret_set(store_, "sync_token", "second-token");
    ASSERT_TRUE(written.has_value()) << written.error();
    EXPECT_EQ(testing::page_read_outcome(secret_get(store_, "sync_token")), "value: second-token");
    ItemsSeen seen = items_of(service_, "sync_token");
    EXPECT_EQ(seen.count, 1u) << "an overwrite replaces the item";
    EXPECT_EQ(seen.label, "sync_token." + service_);
    EXPECT_TRUE(store_.is_available());

    auto deleted = secret_delete(store_, "sync_token");
    ASSERT_TRUE(deleted.has_value()) << deleted.error();
    EXPECT_EQ(testing::lookup_outcome(store_.lookup("sync_token")), "missing");
    EXPECT_EQ(items_of(service_, "sync_token").count, 0u);

    // Deleting what is not there succeeds.
    deleted = secret_delete(store_, "sync_token");
    EXPECT_TRUE(deleted.has_value()) << deleted.error();
    deleted = secret_delete(store_, "device_id");
    EXPECT_TRUE(deleted.has_value()) << deleted.error();
}

TEST_F(Keyring, KeysAreSeparateAndValuesTravelUnchanged) {
    ASSERT_TRUE(store_.set("db_key", std::string(64, 'f')).has_value());
    for (const std::string& value : {std::string(""), std::string("  żółw ✓ \n"), std::string(4096, 'x')}) {
        auto written = store_.set("device_id", value);
        ASSERT_TRUE(written.has_value()) << written.error();
        EXPECT_EQ(store_.get("device_id"), value);
    }
    EXPECT_EQ(store_.get("db_key"), std::string(64, 'f'));
    // The page never reaches the title key.
    EXPECT_EQ(testing::page_read_outcome(secret_get(store_, "db_key")), "none");
}

// ---- a locked keyring, in a private session ----

void lock_default_collection() {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    ASSERT_TRUE(service) << (error ? error->message : "no service");
    SecretCollection* collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    ASSERT_TRUE(collection) << (error ? error->message : "no default collection");
    GList* objects = g_list_append(nullptr, collection);
    const gint locked = secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
    g_list_free(objects);
    g_object_unref(collection);
    g_object_unref(service);
    ASSERT_EQ(locked, 1) << (error ? error->message : "");
}

void locked_keyring_checks() {
    KeychainSecretStore store(make_system_credential_store());
    ASSERT_TRUE(store.set("sync_token", "token").has_value());
    ASSERT_EQ(store.get("sync_token"), "token");
    ASSERT_TRUE(store.is_available());
    // A service name with no entries at all: nothing to fail a read there.
    KeychainSecretStore empty(make_system_credential_store(), unique_service());
    EXPECT_EQ(empty.state(), SecretStoreState::Usable);

    lock_default_collection();

    // Locked is not absent, whether or not an entry is there to fail a read.
    EXPECT_EQ(store.state(), SecretStoreState::Locked);
    EXPECT_EQ(empty.state(), SecretStoreState::Locked);
    // No display to show the unlock prompt on: refused at once, not waited for.
    EXPECT_FALSE(store.request_unlock().has_value());

    // An entry that exists but cannot be read is a failure, never "missing":
    // otherwise set-up would write a new title key over the one it cannot see.
    EXPECT_EQ(store.get("sync_token"), std::nullopt);
    EXPECT_EQ(testing::lookup_outcome(store.lookup("sync_token")),
              "failed: the keyring that holds this secret is locked");
    EXPECT_FALSE(store.is_available());
    // Nothing stored under the key: that much is still known for certain.
    EXPECT_EQ(testing::lookup_outcome(store.lookup("db_key")), "missing");

    auto written = store.set("sync_token", "other");
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), "Cannot create an item in a locked collection");
    EXPECT_FALSE(store.set("db_key", std::string(64, '0')).has_value());
    auto deleted = store.remove("sync_token");
    ASSERT_FALSE(deleted.has_value());
    EXPECT_EQ(deleted.error(), "Cannot delete a locked item");
    EXPECT_TRUE(store.remove("device_id").has_value()) << "nothing to delete";

    // Opened again, as the user's password would: seen at the next ask.
    ASSERT_TRUE(testing::unlock_keyring(std::getenv("DBUS_SESSION_BUS_ADDRESS"), kLockTestPassword));
    EXPECT_EQ(store.state(), SecretStoreState::Usable);
    EXPECT_EQ(store.get("sync_token"), "token");
}

// Runs this test program's test `name` again in a child inside a D-Bus session
// of its own, made by `session` (dbus-run-session and its options) and `setup`
// (a shell line run in it first). No display: should anything try to prompt
// for the keyring password, it fails at once instead of waiting for a click
// that never comes; the timeout catches a hang all the same.
void run_in_private_session(const std::string& name, const std::vector<std::string>& session, const std::string& setup,
                            const testing::PrivateHome& home) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const auto log = home.dir() / "child.log";
    const std::string inner = setup + " && exec \"$0\" --gtest_filter=" + name;
    testing::Launch launch;
    launch.env = testing::inherited_environment(
        {{"HOME", home.home().string()},
         {"XDG_RUNTIME_DIR", home.runtime().string()},
         {"XDG_DATA_HOME", (home.home() / ".local/share").string()},
         {"XDG_CONFIG_HOME", (home.home() / ".config").string()},
         {"KEYRING_PASSWORD", kLockTestPassword},
         {kChildMarker, "1"}},
        {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "GNOME_KEYRING_CONTROL"});
    launch.out = log;
    launch.err = log;
    std::vector<std::string> argv = {"timeout", "120"};
    argv.insert(argv.end(), session.begin(), session.end());
    argv.insert(argv.end(), {"--", "sh", "-c", inner, self});
    testing::ChildProcess child;
    ASSERT_TRUE(child.start(argv, launch));
    const std::optional<int> status = child.wait_exit(std::chrono::seconds(150));

    const std::string output = testing::read_whole_file(log);
    EXPECT_EQ(status, 0) << "the run in a private session failed (124 from timeout means it hung):\n" << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

TEST(LockedKeyring, ReadsFailAndWritesAreRefusedWithoutPrompting) {
    if (std::getenv(kChildMarker)) {
        locked_keyring_checks();
        return;
    }
    KELVARA_NEEDS_PROGRAMS("dbus-run-session", "gnome-keyring-daemon", "timeout");
    testing::PrivateHome home;
    run_in_private_session(
        "LockedKeyring.ReadsFailAndWritesAreRefusedWithoutPrompting", {"dbus-run-session"},
        "printf %s \"$KEYRING_PASSWORD\" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1", home);
}

// A keyring that holds its name on the bus but does not answer (its daemon
// stopped, as a hung one): every operation ends within its limit, far short
// of D-Bus's 25 s per call, as a failure of the kind a locked keyring gives.
// Never "missing": set-up would make a new title key over the one it cannot
// see. Never "no store" either: the page would keep secrets elsewhere. A
// change answered "left as it was" stays so once the keyring goes on.
void stopped_keyring_checks() {
    using namespace std::chrono_literals;
    // Changes wait 3 s here rather than their usual 15.
    KeychainSecretStore store(std::make_shared<LibsecretCredentialStore>(KeyringLimits{1s, 3s, 2s}));
    ASSERT_TRUE(store.set("sync_token", "token").has_value());
    const auto pid = testing::KeyringSession::pid_on(std::getenv("DBUS_SESSION_BUS_ADDRESS"));
    ASSERT_TRUE(pid);
    testing::StoppedProcess hung(*pid);
    ASSERT_TRUE(hung.stopped());

    const auto within = [](std::chrono::seconds limit, const auto& operation) {
        const auto began = std::chrono::steady_clock::now();
        auto result = operation();
        EXPECT_LT(std::chrono::steady_clock::now() - began, limit);
        return result;
    };
    constexpr auto kQuestion = 5s;  // about a second, generous for a loaded machine
    constexpr auto kChange = 12s;   // a few seconds, as generous
    EXPECT_EQ(within(kQuestion, [&] { return store.state(); }), SecretStoreState::Locked);
    EXPECT_EQ(testing::lookup_outcome(within(kQuestion, [&] { return store.lookup("sync_token"); })),
              "failed: the keyring did not answer in time");
    EXPECT_EQ(testing::lookup_outcome(within(kQuestion, [&] { return store.lookup("db_key"); })),
              "failed: the keyring did not answer in time");
    EXPECT_FALSE(within(kQuestion, [&] { return store.is_available(); }));
    const auto unlock = within(kQuestion, [&] { return store.request_unlock(); });
    ASSERT_FALSE(unlock.has_value());
    EXPECT_EQ(unlock.error().kind(), ErrorKind::Failed);
    const auto written = within(kChange, [&] { return store.set("device_id", "d"); });
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().kind(), ErrorKind::Failed);
    EXPECT_EQ(written.error(), "the keyring did not answer in time; the secret was left as it was");
    const auto removed = within(kChange, [&] { return store.remove("sync_token"); });
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error(), "the keyring did not answer in time; the secret was left as it was");

    hung.resume();
    EXPECT_EQ(store.state(), SecretStoreState::Usable);
    EXPECT_EQ(store.get("sync_token"), "token");
    EXPECT_EQ(testing::lookup_outcome(store.lookup("device_id")), "missing");
}

TEST(StoppedKeyring, EveryOperationEndsWithinItsLimitAndNeverReadsAsMissing) {
    if (std::getenv(kChildMarker)) {
        stopped_keyring_checks();
        return;
    }
    KELVARA_NEEDS_PROGRAMS("dbus-run-session", "gnome-keyring-daemon", "timeout");
    testing::PrivateHome home;
    run_in_private_session(
        "StoppedKeyring.EveryOperationEndsWithinItsLimitAndNeverReadsAsMissing", {"dbus-run-session"},
        "printf %s \"$KEYRING_PASSWORD\" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1", home);
}

// A keyring whose disk is slow (its fsync held): it takes each change at once
// and answers late. The answer is what the keyring holds afterwards: a change
// waits for the keyring's own answer, and one cut short before that learns
// the outcome from a read sent after it. Only where neither is answered is
// the outcome unknown, and said to be.
void slow_disk_checks() {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        KeyringLimits limits;
        std::chrono::milliseconds held;  // each write of the keyring's file; a replace writes it twice
        const char* set;     // how the write is answered: "done" or its error
        const char* remove;  // the same for the delete; nullptr: not tried
    };
    const Case cases[] = {
        {"the answer comes within the wait", KeyringLimits{}, 5s, "done", "done"},
        {"cut short, then read back", KeyringLimits{1s, 2s, 10s}, 4s, "done", "done"},
        {"neither the change nor the read back is answered", KeyringLimits{1s, 1s, 1s}, 6s,
         "the keyring did not answer in time; whether the secret was changed is not known", nullptr},
    };
    const auto outcome = [](const Result<void>& r) { return r ? std::string("done") : r.error().text(); };
    const auto pid = testing::KeyringSession::pid_on(std::getenv("DBUS_SESSION_BUS_ADDRESS"));
    ASSERT_TRUE(pid);
    testing::TempDir dir;
    const auto log = dir.path() / "strace.log";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string service = unique_service();
        KeychainSecretStore store(std::make_shared<LibsecretCredentialStore>(c.limits), service);
        ASSERT_TRUE(store.set("sync_token", "old").has_value());
        {
            testing::SlowKeyringDisk slow(*pid, c.held, log);
            ASSERT_TRUE(slow.holding()) << "set-up: the keyring's disk was never held\n" << testing::read_whole_file(log);
            EXPECT_EQ(outcome(store.set("sync_token", "new")), c.set);
            // A keyring that wrote past the hold answers at its own pace, which
            // says nothing of a slow disk, whatever the answer.
            ASSERT_TRUE(testing::wait_until([&] { return slow.held() > 0; }, 20s))
                << "set-up: the keyring wrote the change past the hold\n" << testing::read_whole_file(log);
            if (c.set == std::string("done")) {
                EXPECT_EQ(store.get("sync_token"), "new");
            }
            if (c.remove) {
                const auto before = slow.held();
                EXPECT_EQ(outcome(store.remove("sync_token")), c.remove);
                EXPECT_EQ(testing::lookup_outcome(store.lookup("sync_token")), "missing");
                EXPECT_GT(slow.held(), before) << "set-up: the keyring wrote the delete past the hold\n"
                                               << testing::read_whole_file(log);
            }
        }
        // The keyring at its normal pace again before the next case.
        EXPECT_TRUE(testing::wait_until([&] { return store.state() == SecretStoreState::Usable; }, 30s));
        (void)store.remove("sync_token");
    }
}

TEST(SlowKeyring, AChangeIsAnsweredWithWhatTheKeyringHoldsAfterwards) {
    if (std::getenv(kChildMarker)) {
        slow_disk_checks();
        return;
    }
    KELVARA_NEEDS_PROGRAMS("dbus-run-session", "gnome-keyring-daemon", "timeout", "strace");
    testing::PrivateHome home;
    run_in_private_session(
        "SlowKeyring.AChangeIsAnsweredWithWhatTheKeyringHoldsAfterwards", {"dbus-run-session"},
        "printf %s \"$KEYRING_PASSWORD\" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1", home);
}

// A session bus that can start no service: no Secret Service ever appears.
TEST(NoSecretService, EveryOperationSaysThereIsNoneAtAll) {
    if (std::getenv(kChildMarker)) {
        KeychainSecretStore store(make_system_credential_store(), unique_service());
        EXPECT_EQ(store.state(), SecretStoreState::Absent);
        EXPECT_FALSE(store.is_available());
        const auto no_service = [](const Error& e) { return e.kind() == ErrorKind::NoService; };
        auto read = store.lookup("sync_token");
        ASSERT_FALSE(read.has_value());
        EXPECT_PRED1(no_service, read.error());
        auto written = store.set("sync_token", "t");
        ASSERT_FALSE(written.has_value());
        EXPECT_PRED1(no_service, written.error());
        auto unlock = store.request_unlock();
        ASSERT_FALSE(unlock.has_value());
        EXPECT_PRED1(no_service, unlock.error());
        return;
    }
    KELVARA_NEEDS_PROGRAMS("dbus-run-session", "timeout");
    testing::PrivateHome home;
    const auto config = testing::write_bus_config_without_services(home.dir());

    run_in_private_session("NoSecretService.EveryOperationSaysThereIsNoneAtAll",
                           {"dbus-run-session", "--config-file=" + config.string()}, "true", home);
}

}  // namespace
}  // namespace kelvara
