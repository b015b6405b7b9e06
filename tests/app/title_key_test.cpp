// The title key at start-up: which cipher a run gets from the credential
// store's "db_key", what it says on the standard error stream, and that an
// entry that exists is never replaced.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <thread>

#include "app/setup.h"
#include "db/secret_store.h"
#include "db/activity_blocks.h"
#include "db/focus_distractions.h"
#include "db/focus_sessions.h"
#include "platform/fake/fake_credential_store.h"
#include "support/stop_signal.h"
#include "testing/in_process_app.h"
#include "testing/text_count.h"
#include "testing/wait.h"

namespace kelvara {
namespace {

constexpr const char* kKey = "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff";
constexpr const char* kShortKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddee";  // 31 bytes

CredentialEntry entry_of(std::string_view key) { return *secret_entry(key); }

// Whether `cipher` is the one the hexadecimal key gives.
bool cipher_uses_key(const TitleCipher& cipher, const std::string& hex) {
    auto expected = TitleCipher::from_hex_key(hex);
    if (!expected || !cipher.enabled()) return false;
    return decrypt_title(*expected, encrypt_title(cipher, "a title")) == "a title";
}

TEST(TitleKey, OnlyADefiniteNotFoundCreatesAKey) {
    // What a run starts with: the key's cipher, the disabled one for good, or
    // none yet: the keyring is there and is asked again later (Waits), or
    // there is none yet and one may start later (WaitsForAStore).
    enum Outcome { Enabled, Disabled, Waits, WaitsForAStore };
    struct Case {
        const char* name;
        std::function<void(FakeCredentialStore&)> arrange;
        Outcome outcome;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"no credential store", [](FakeCredentialStore& s) { s.set_absent(true); }, WaitsForAStore,
         {"title encryption disabled: no OS credential store available"}},
        {"a stored key", [](FakeCredentialStore& s) { s.put(entry_of("db_key"), kKey); }, Enabled, {}},
        {"a stored key with white space around it",
         [](FakeCredentialStore& s) { s.put(entry_of("db_key"), std::string(" ") + kKey + "\n"); },
         Enabled,
         {}},
        {"a stored key of 62 digits",
         [](FakeCredentialStore& s) { s.put(entry_of("db_key"), kShortKey); },
         Disabled,
         {"title encryption disabled: stored db_key is invalid: db_key must be 32 bytes, got 31"}},
        {"a stored key that is no hexadecimal",
         [](FakeCredentialStore& s) { s.put(entry_of("db_key"), "not a key"); },
         Disabled,
         {"title encryption disabled: stored db_key is invalid: Odd number of digits"}},
        {"no key yet", [](FakeCredentialStore&) {}, Enabled, {}},
        {"no key yet and the store refuses the write",
         [](FakeCredentialStore& s) { s.fail_writes("Cannot create an item in a locked collection"); },
         Waits,
         {"title encryption disabled until the keyring answers: keychain write failed: Cannot create an item in a "
          "locked collection"}},
        {"a read that fails (no answer in time)",
         [](FakeCredentialStore& s) { s.fail_reads("Timeout was reached"); },
         Waits,
         {"title encryption disabled until the keyring answers: keychain read failed: Timeout was reached"}},
        {"a key that exists but cannot be read (a locked keyring)",
         [](FakeCredentialStore& s) {
             s.put(entry_of("db_key"), kKey);
             s.set_locked(true);
         },
         Waits,
         {"title encryption disabled until the keyring answers: keychain read failed: the keyring that holds this "
          "secret is locked"}},
        // The keyring says there is no key, but a new one could not be kept: no key is made.
        {"no key in a locked keyring", [](FakeCredentialStore& s) { s.set_locked(true); }, Waits,
         {"title encryption disabled until the keyring answers: the keyring is locked or did not answer"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto backend = std::make_shared<FakeCredentialStore>();
        c.arrange(*backend);
        const auto before = backend->stored("com.timekelvara.desktop", "db_key");
        KeychainSecretStore secrets(backend);
        std::vector<std::string> lines;
        const PreparedTitleKey answer =
            prepare_title_cipher(secrets, [&](std::string_view l) { lines.emplace_back(l); });
        const auto& prepared = answer.cipher;

        const auto waits = answer.store == SecretStoreState::Absent ? WaitsForAStore : Waits;
        EXPECT_EQ(prepared ? (prepared->enabled() ? Enabled : Disabled) : waits, c.outcome);
        const bool enabled = c.outcome == Enabled;
        const auto after = backend->stored("com.timekelvara.desktop", "db_key");
        if (before) {
            // An entry that exists is never replaced, whatever is wrong with it.
            ASSERT_TRUE(after);
            EXPECT_EQ(after->secret, before->secret);
            if (enabled) {
                EXPECT_TRUE(cipher_uses_key(*prepared, before->secret));
            }
        } else if (enabled) {
            // A new key: 64 lower-case hexadecimal digits, stored before use.
            ASSERT_TRUE(after);
            EXPECT_TRUE(std::regex_match(after->secret, std::regex("[0-9a-f]{64}"))) << after->secret;
            EXPECT_EQ(after->target, "db_key.com.timekelvara.desktop");
            EXPECT_TRUE(cipher_uses_key(*prepared, after->secret));
        } else {
            EXPECT_FALSE(after);
        }
        EXPECT_EQ(lines, c.lines);
    }
}

TEST(TitleKey, TwoStartsOnOneStoreUseOneKey) {
    auto backend = std::make_shared<FakeCredentialStore>();
    KeychainSecretStore secrets(backend);
    auto ignore = [](std::string_view) {};
    const TitleCipher first = prepare_title_cipher(secrets, ignore).cipher.value_or(TitleCipher::disabled());
    const TitleCipher second = prepare_title_cipher(secrets, ignore).cipher.value_or(TitleCipher::disabled());
    ASSERT_TRUE(first.enabled() && second.enabled());
    EXPECT_EQ(decrypt_title(second, encrypt_title(first, "a title")), "a title");
    EXPECT_EQ(backend->size(), 1u);
}

// Whether the title-key watch has given its first answer on the error stream
// (and so in the log, which it writes first).
bool watch_has_said_why(const testing::InProcessApp& program) {
    for (const std::string& line : program.error_lines())
        if (line.find("title encryption disabled") != std::string::npos) return true;
    return false;
}

TEST(TitleKey, AFailedReadAtStartUpIsLoggedAsAWarningWithoutTheKey) {
    testing::InProcessApp program;
    program.credentials->put(entry_of("db_key"), kKey);
    program.credentials->set_locked(true);
    ASSERT_TRUE(program.build({"kelvara-time"}));
    program.start();
    ASSERT_TRUE(program.state());
    // The watch's own line: another start-up line (the tray's) may come first.
    ASSERT_TRUE(testing::wait_until([&] { return watch_has_said_why(program); }, std::chrono::seconds(10)));
    // None while the keyring is locked: readers use the disabled one meanwhile.
    EXPECT_TRUE(program.ciphers().empty());
    EXPECT_EQ(program.credentials->stored("com.timekelvara.desktop", "db_key")->secret, kKey);
    EXPECT_EQ(program.quit(), 0);
    const std::string log = program.log();
    EXPECT_NE(log.find("[desktop_lib][WARN] title encryption disabled"), std::string::npos) << log;
    EXPECT_EQ(log.find("00112233"), std::string::npos) << log;
}

// Every stored window title, as stored: blocks, then distractions.
std::vector<std::string> stored_titles(const Db& db) {
    auto lock = db.lock();
    auto select = lock->prepare(
        "SELECT window_title FROM activity_blocks UNION ALL SELECT window_title FROM focus_distractions");
    std::vector<std::string> titles;
    if (!select) return titles;
    while (auto row = select->step()) {
        if (!*row) break;
        titles.push_back(select->text(0).value_or(""));
    }
    return titles;
}

bool all_encrypted(const std::vector<std::string>& titles) {
    return std::all_of(titles.begin(), titles.end(), [](const std::string& t) { return t.starts_with("enc1:"); });
}

// A run that starts while the keyring is locked, does not answer, or is not
// there at all: it starts at once, writes titles plain meanwhile, and once
// the keyring answers takes the key (makes one only when the keyring says it
// has none), and leaves no plain title behind: neither the last run's nor its
// own, nor any written afterwards.
TEST(TitleKey, TitlesWrittenBeforeTheKeyringAnsweredAreEncryptedOnceItDoes) {
    using namespace std::chrono_literals;
    enum class AtStart { Locked, Hung, Absent };
    struct Case {
        const char* name;
        AtStart at_start;
        bool key_stored;
        bool opened_at_the_prompt;  // else the keyring answers later, some other way
    };
    const Case cases[] = {
        {"a stored key, the keyring opened later", AtStart::Locked, true, false},
        {"no key yet, the keyring opened later", AtStart::Locked, false, false},
        {"a stored key, the keyring opened at the start's prompt", AtStart::Locked, true, true},
        {"a stored key, the keyring answering only after the start", AtStart::Hung, true, false},
        {"a stored key, the keyring started after the program", AtStart::Absent, true, false},
        {"no key yet, the keyring started after the program", AtStart::Absent, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::InProcessApp program;
        if (c.key_stored) program.credentials->put(entry_of("db_key"), kKey);
        const auto answer = [&](bool now) {
            switch (c.at_start) {
                case AtStart::Locked: program.credentials->set_locked(!now); break;
                case AtStart::Hung: program.credentials->hang(!now); break;
                case AtStart::Absent: program.credentials->set_absent(!now); break;
            }
        };
        answer(false);
        program.credentials->answer_unlock_requests(c.opened_at_the_prompt);
        {
            // What a locked run before this one left: a block and a distraction, plain.
            auto store = open_store(program.database().string(), TitleCipher::disabled());
            ASSERT_TRUE(store);
            ASSERT_TRUE(insert_activity_block(*store, "7d0d2f4e-3c6b-4a59-9a43-1e8a3e0c2b11", "Mail", "last run's title",
                                              std::nullopt, testing::kStartTime - 1h, testing::kStartTime - 59min));
            ASSERT_TRUE(start_focus_in_store(*store, "5b2f7c1e-8d4a-4f6b-b0c3-2a9e6d1f4c70", {}, 25, std::nullopt,
                                             testing::kStartTime - 2h, testing::kStartTime - 2h));
            ASSERT_TRUE(record_distraction(*store, "5b2f7c1e-8d4a-4f6b-b0c3-2a9e6d1f4c70", "Chat",
                                           "last run's distraction", "app", "chat", testing::kStartTime - 2h));
            ASSERT_TRUE(stop_focus_in_store(*store, std::nullopt, testing::kStartTime - 1h));
        }
        program.windows->set_window({"plan for monday", "/usr/bin/editor", "Editor"});
        ASSERT_TRUE(program.build({"kelvara-time"}));
        {
            // A start that waits for a keyring that does not answer is let go
            // after a while, so that this fails instead of hanging.
            StopSignal started;
            std::thread valve([&] {
                if (!started.wait_for(20s)) answer(true);
            });
            const auto began = std::chrono::steady_clock::now();
            program.start();
            const auto took = std::chrono::steady_clock::now() - began;
            started.fire();
            valve.join();
            EXPECT_LT(took, 10s) << "the start waited for the keyring";
        }
        auto state = program.state();
        ASSERT_TRUE(state);
        ASSERT_TRUE(testing::wait_until([&] { return testing::has_open_block(*state->tracker); }, 10s));
        // Asked to open once it was seen locked; a keyring that is not there or
        // does not answer is not asked to open.
        const int unlock_requests = c.at_start == AtStart::Locked ? 1 : 0;
        // The watch asks on its own thread: the keyring comes only after its
        // first answer (a hung keyring gives none until it answers).
        if (c.at_start != AtStart::Hung) {
            ASSERT_TRUE(testing::wait_until([&] { return watch_has_said_why(program); }, 10s));
        }
        EXPECT_TRUE(testing::wait_until([&] { return program.credentials->unlock_requests() == unlock_requests; }, 10s));

        // The tracker's next sample sees `title` in front, which writes the block before.
        std::size_t sleeps = 0;
        const auto next_window = [&](const char* title) {
            ASSERT_TRUE(program.clock->wait_for_sleeps(++sleeps, 5s));
            program.windows->set_window({title, "/usr/bin/editor", "Editor"});
            program.clock->advance(5s);
            program.clock->wake_sleepers();
        };
        // A block written while locked (unless the prompt opened the keyring already).
        next_window("salary review");
        ASSERT_TRUE(testing::wait_until([&] { return stored_titles(state->db).size() == 3; }, 10s));
        if (!c.opened_at_the_prompt) {
            EXPECT_FALSE(all_encrypted(stored_titles(state->db)));
            answer(true);
        }

        ASSERT_TRUE(testing::wait_until([&] { return all_encrypted(stored_titles(state->db)); }, 10s));
        const auto key = program.credentials->stored("com.timekelvara.desktop", "db_key");
        ASSERT_TRUE(key);
        if (c.key_stored) {
            EXPECT_EQ(key->secret, kKey);
        }
        auto cipher = TitleCipher::from_hex_key(key->secret);
        ASSERT_TRUE(cipher);
        std::vector<std::string> plain;
        for (const auto& stored : stored_titles(state->db)) plain.push_back(decrypt_title(*cipher, stored));
        EXPECT_EQ(plain, (std::vector<std::string>{"last run's title", "plan for monday", "last run's distraction"}));
        ASSERT_EQ(program.ciphers().size(), 1u);
        EXPECT_TRUE(cipher_uses_key(program.ciphers()[0], key->secret));

        // Written after: encrypted straight away, and read back plain.
        next_window("holiday");
        ASSERT_TRUE(testing::wait_until([&] { return stored_titles(state->db).size() == 4; }, 10s));
        EXPECT_TRUE(all_encrypted(stored_titles(state->db)));
        EXPECT_EQ(program.credentials->unlock_requests(), unlock_requests) << "asked to open once, not at every retry";
        {
            auto lock = state->db.lock();
            auto recent = select_recent_activity(lock.conn(), -1);
            ASSERT_TRUE(recent);
            std::vector<std::string> read_back;
            for (const auto& block : *recent) read_back.push_back(block.window_title);
            std::sort(read_back.begin(), read_back.end());
            EXPECT_EQ(read_back, (std::vector<std::string>{"last run's title", "plan for monday", "salary review"}));
        }
        EXPECT_EQ(program.quit(), 0);
        // Said once at start, not at every retry; and the key never. (A
        // keyring that does not answer at all is cut short by the credential
        // store's own limit; this one answered in the end.)
        const std::string log = program.log();
        const std::map<AtStart, std::pair<std::string, std::size_t>> said = {
            {AtStart::Locked, {"[WARN] title encryption disabled until the keyring answers", 1}},
            {AtStart::Hung, {"[WARN] title encryption disabled", 0}},
            {AtStart::Absent, {"[WARN] title encryption disabled: no OS credential store available; asked again", 1}},
        };
        const auto& [line, times] = said.at(c.at_start);
        EXPECT_EQ(testing::count_of(log, line), times) << log;
        EXPECT_EQ(log.find(key->secret.substr(0, 16)), std::string::npos);
    }
}

}  // namespace
}  // namespace kelvara
