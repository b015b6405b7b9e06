// The real program with a real gnome-keyring that does not answer (stopped
// with SIGSTOP, as a hung daemon), is not there when the program starts, or
// is killed and started again: nothing waits for it, the title key is taken
// once it answers, and a keyring started again is followed.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "db/title_cipher.h"
#include "program_process.h"

namespace kelvara {
namespace {

using namespace std::chrono_literals;
using testing::Program;
using testing::ProgramBridge;
using testing::ProgramEnv;
using testing::wait_until;

// The stored window titles, oldest block first.
std::vector<std::string> stored_titles(const std::filesystem::path& database) {
    std::vector<std::string> titles;
    for (auto& row : testing::stored_rows(database)) titles.push_back(std::move(row.title));
    return titles;
}

bool all_encrypted(const std::vector<std::string>& titles) {
    return !titles.empty() &&
           std::all_of(titles.begin(), titles.end(), [](const std::string& t) { return t.starts_with("enc1:"); });
}

std::chrono::steady_clock::duration since(std::chrono::steady_clock::time_point began) {
    return std::chrono::steady_clock::now() - began;
}

// Two windows in front one after the other, long enough for the tracker's
// 2-second samples to write the first one's block.
void show_two_windows(testing::X11Windows& windows) {
    const auto alpha = windows.create({"Alpha private title", std::nullopt, std::string("alpha\0AlphaApp\0", 15)});
    ASSERT_TRUE(windows.activate(alpha));
    std::this_thread::sleep_for(5s);
    const auto beta = windows.create({"Beta private title", std::nullopt, std::string("beta\0BetaApp\0", 13)});
    ASSERT_TRUE(windows.activate(beta));
}

// Ends the program and checks that every stored title reads back under the
// key the keyring holds.
void every_title_is_encrypted_under_the_stored_key(Program& program, const ProgramEnv& env) {
    program.signal(SIGTERM);
    ASSERT_EQ(program.wait_exit(), 0) << program.err();
    const auto titles = stored_titles(env.database());
    ASSERT_EQ(titles.size(), 2u);
    EXPECT_TRUE(all_encrypted(titles));
    const std::string key = env.stored_secret("db_key");
    auto cipher = TitleCipher::from_hex_key(key);
    ASSERT_TRUE(cipher) << key.size();
    EXPECT_EQ(decrypt_title(*cipher, titles[0]), "Alpha private title");
    EXPECT_EQ(decrypt_title(*cipher, titles[1]), "Beta private title");
    EXPECT_EQ(env.log().find(key), std::string::npos) << "the key is never logged";
}

TEST(ProgramKeyring, StartedWithAKeyringThatDoesNotAnswerItAnswersAndTracksAtOnce) {
    KELVARA_NEEDS_PROGRAMS(testing::kDesktopTools);
    testing::ProgramOnADesktop desktop;
    const auto started = desktop.start();
    ASSERT_TRUE(started) << started.error();
    const ProgramEnv& env = desktop.env;
    const auto pid = env.keyring().keyring_pid();
    ASSERT_TRUE(pid);
    testing::StoppedProcess hung(*pid);
    ASSERT_TRUE(hung.stopped());

    Program program(env, "hung", KELVARA_HEADLESS_BINARY);
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(program.start({}));
    std::optional<ProgramBridge> bridge;
    ASSERT_TRUE(wait_until([&] { return (bridge = ProgramBridge::of(env)).has_value() || !program.running(); }, 30s));
    ASSERT_TRUE(bridge) << program.err();
    // Generous for a loaded machine; a start that waits for the keyring takes
    // half a minute or more.
    EXPECT_EQ(bridge->call("get_tracking_status").body, "true");
    EXPECT_LT(since(began), 10s) << "the first command waited for the keyring";

    // Recorded from the start, titles plain while the keyring does not answer.
    show_two_windows(desktop.windows());
    ASSERT_TRUE(wait_until([&] { return !stored_titles(env.database()).empty(); }, 10s));
    EXPECT_LT(since(began), 20s) << "tracking waited for the keyring";
    EXPECT_EQ(stored_titles(env.database()).front(), "Alpha private title");
    EXPECT_TRUE(wait_until([&] {
        return program.err().find("title encryption disabled until the keyring answers: keychain read failed: the "
                                  "keyring did not answer in time\n") != std::string::npos;
    })) << program.err();

    // Once it answers again, the key is made and the titles written meanwhile are encrypted.
    hung.resume();
    EXPECT_TRUE(wait_until([&] { return all_encrypted(stored_titles(env.database())); }, 30s));
    every_title_is_encrypted_under_the_stored_key(program, env);
}

TEST(ProgramKeyring, AKeyringThatStopsAnsweringHoldsNoOtherCommand) {
    KELVARA_NEEDS_PROGRAMS(testing::kDesktopTools);
    testing::ProgramOnADesktop desktop;
    const auto started = desktop.start();
    ASSERT_TRUE(started) << started.error();
    const ProgramEnv& env = desktop.env;

    Program program(env, "running", KELVARA_HEADLESS_BINARY);
    ASSERT_TRUE(program.start({}));
    ASSERT_TRUE(wait_until([&] { return ProgramBridge::of(env).has_value() || !program.running(); }, 30s));
    const auto bridge = ProgramBridge::of(env);
    ASSERT_TRUE(bridge) << program.err();
    ASSERT_EQ(bridge->call("secret_set", R"({"key":"sync_token","value":"tok-5d1e"})").body, "null");
    ASSERT_TRUE(wait_until([&] { return env.stored_secret("db_key").size() == 64; }));

    const auto pid = env.keyring().keyring_pid();
    ASSERT_TRUE(pid);
    testing::StoppedProcess hung(*pid);
    ASSERT_TRUE(hung.stopped());

    // Each of the page's keyring questions is pending while another command
    // is sent; that one is answered at once, and the question itself within
    // its limit (a keyring that does not answer is "locked", a secret that
    // cannot be read is an error, never null). The bounds are generous for a
    // loaded machine; D-Bus alone would wait 25 s per call.
    struct Question {
        const char* command;
        const char* args;
        const char* answer;
    };
    const Question questions[] = {
        {"secret_store_state", "{}", R"("locked")"},
        {"secret_get", R"({"key":"sync_token"})", R"("the keyring did not answer in time")"},
        {"secrets_available", "{}", "false"},
    };
    for (const auto& q : questions) {
        SCOPED_TRACE(q.command);
        const auto asked = std::chrono::steady_clock::now();
        auto pending = std::async(std::launch::async, [&] { return bridge->call(q.command, q.args); });
        std::this_thread::sleep_for(200ms);  // on its way to the keyring
        const auto sent = std::chrono::steady_clock::now();
        EXPECT_EQ(bridge->call("get_tracking_status").body, "true");
        EXPECT_LT(since(sent), 3s) << "held by the keyring question";
        ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(pending.get().body, q.answer);
        EXPECT_LT(since(asked), 8s) << "the keyring question waited past its limit";
    }

    hung.resume();
    EXPECT_EQ(bridge->call("secret_store_state").body, R"("usable")");
    EXPECT_EQ(bridge->call("secret_get", R"({"key":"sync_token"})").body, R"("tok-5d1e")");
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_exit(), 0) << program.err();
}

TEST(ProgramKeyring, AKeyringThatStartsAfterTheProgramGivesTheTitleKey) {
    KELVARA_NEEDS_PROGRAMS(testing::kDesktopTools);
    testing::ProgramOnADesktop desktop;
    const auto started = desktop.start(false);
    ASSERT_TRUE(started) << started.error();
    const ProgramEnv& env = desktop.env;

    Program program(env, "early", KELVARA_HEADLESS_BINARY);
    ASSERT_TRUE(program.start({}));
    ASSERT_TRUE(wait_until([&] {
        return program.err().find("title encryption disabled: no OS credential store available\n") !=
                   std::string::npos ||
               !program.running();
    })) << program.err();
    ASSERT_TRUE(program.running());

    show_two_windows(desktop.windows());
    ASSERT_TRUE(wait_until([&] { return !stored_titles(env.database()).empty(); }, 20s));
    EXPECT_EQ(stored_titles(env.database()).front(), "Alpha private title") << "written before the keyring came";

    ASSERT_TRUE(env.keyring().start_keyring());
    EXPECT_TRUE(wait_until([&] { return all_encrypted(stored_titles(env.database())); }, 60s));
    every_title_is_encrypted_under_the_stored_key(program, env);
}

// The program started on `desktop`, its bridge answering, a token stored and
// the title key made (so that nothing of its own asks the keyring later).
std::optional<ProgramBridge> started_with_a_token(testing::ProgramOnADesktop& desktop, Program& program) {
    const ProgramEnv& env = desktop.env;
    if (!program.start({})) return std::nullopt;
    if (!wait_until([&] { return ProgramBridge::of(env).has_value() || !program.running(); }, 30s)) return std::nullopt;
    auto bridge = ProgramBridge::of(env);
    if (!bridge) return std::nullopt;
    if (bridge->call("secret_set", R"({"key":"sync_token","value":"tok-5d1e"})").body != "null") return std::nullopt;
    if (!wait_until([&] { return env.stored_secret("db_key").size() == 64; })) return std::nullopt;
    return bridge;
}

// A keyring that pauses (a busy login, a slow disk) a little longer than a
// read waits: the read is answered with the token or an error, never with
// null, which the page takes for "signed out".
TEST(ProgramKeyring, AStoredTokenReadWhileTheKeyringPausesIsNeverNull) {
    KELVARA_NEEDS_PROGRAMS(testing::kDesktopTools);
    testing::ProgramOnADesktop desktop;
    const auto started = desktop.start();
    ASSERT_TRUE(started) << started.error();
    Program program(desktop.env, "paused", KELVARA_HEADLESS_BINARY);
    const auto bridge = started_with_a_token(desktop, program);
    ASSERT_TRUE(bridge) << program.err();
    const auto pid = desktop.env.keyring().keyring_pid();
    ASSERT_TRUE(pid);

    std::optional<testing::HttpReply> read;
    {
        testing::StoppedProcess paused(*pid);
        ASSERT_TRUE(paused.stopped());
        auto pending = std::async(std::launch::async, [&] { return bridge->call("secret_get", R"({"key":"sync_token"})"); });
        std::this_thread::sleep_for(1500ms);
        paused.resume();
        ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
        read = pending.get();
    }
    if (read->status == 200) {
        EXPECT_EQ(read->body, R"("tok-5d1e")");
    } else {
        EXPECT_EQ(read->status, 400);
        EXPECT_EQ(read->body, R"("the keyring did not answer in time")");
    }
    // What the page asks next sees the keyring usable: only the read itself tells.
    EXPECT_EQ(bridge->call("secret_store_state").body, R"("usable")");
    EXPECT_EQ(bridge->call("secret_get", R"({"key":"sync_token"})").body, R"("tok-5d1e")");
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_exit(), 0) << program.err();
}

// A keyring whose disk writes are held 8 s takes the change at once and
// answers it late: the page is told what the keyring then holds, for a write
// and for a delete alike.
TEST(ProgramKeyring, AChangeTheKeyringAnswersLateIsAnsweredWithWhatItHolds) {
    KELVARA_NEEDS_PROGRAMS(testing::kDesktopTools);
    KELVARA_NEEDS_PROGRAMS("strace");
    testing::ProgramOnADesktop desktop;
    const auto started = desktop.start();
    ASSERT_TRUE(started) << started.error();
    const ProgramEnv& env = desktop.env;
    Program program(env, "slow-disk", KELVARA_HEADLESS_BINARY);
    const auto bridge = started_with_a_token(desktop, program);
    ASSERT_TRUE(bridge) << program.err();
    const auto pid = env.keyring().keyring_pid();
    ASSERT_TRUE(pid);

    struct Change {
        const char* command;
        const char* args;
        const char* held_afterwards;  // the keyring's sync_token once it is done
    };
    const Change changes[] = {
        {"secret_set", R"({"key":"sync_token","value":"tok-new"})", "tok-new"},
        {"secret_delete", R"({"key":"sync_token"})", ""},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.command);
        testing::HttpReply reply;
        {
            testing::SlowKeyringDisk slow(*pid, 8s, env.dir() / (std::string(change.command) + "-strace.log"));
            ASSERT_TRUE(slow.holding());
            reply = bridge->call(change.command, change.args);
            // Without a held write the test would pass on a keyring that answered at once.
            EXPECT_GT(slow.held(), 0u) << "the keyring wrote the change past the hold";
        }
        // Once the keyring is done, it holds what the answer said; a change
        // answered "failed" never lands afterwards.
        EXPECT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(reply.body, "null");
        std::this_thread::sleep_for(1s);
        EXPECT_EQ(env.stored_secret("sync_token"), change.held_afterwards);
    }
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_exit(), 0) << program.err();
}

// SIGTERM while the keyring is stopped and the page's keyring commands wait
// behind it: the block open at the stop is written first, every command is
// answered, and the program ends well within a session manager's grace
// period, whatever the keyring does. A caller beyond the queue's bound is
// answered at once.
TEST(ProgramKeyring, AStopWithKeyringCommandsWaitingWritesTheOpenBlockAndEnds) {
    KELVARA_NEEDS_PROGRAMS(testing::kDesktopTools);
    struct Case {
        const char* name;
        std::size_t questions;  // behind one write
    };
    const Case cases[] = {
        {"six commands", 5},
        {"more than the bound", 17},
    };
    constexpr std::size_t kBound = 16;  // the keyring queue's
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::ProgramOnADesktop desktop;
        const auto started = desktop.start();
        ASSERT_TRUE(started) << started.error();
        const ProgramEnv& env = desktop.env;
        Program program(env, "stopping", KELVARA_HEADLESS_BINARY);
        const auto bridge = started_with_a_token(desktop, program);
        ASSERT_TRUE(bridge) << program.err();
        // Alpha's block is written once Beta is in front; Beta's is open.
        show_two_windows(desktop.windows());
        ASSERT_TRUE(wait_until([&] { return !testing::stored_rows(env.database()).empty(); }, 20s));
        ASSERT_EQ(testing::stored_rows(env.database()).back().app, "AlphaApp");
        std::this_thread::sleep_for(2s);  // a block shorter than a second is not kept

        const auto pid = env.keyring().keyring_pid();
        ASSERT_TRUE(pid);
        testing::StoppedProcess hung(*pid);
        ASSERT_TRUE(hung.stopped());
        std::vector<std::future<testing::HttpReply>> asked;
        const auto ask = [&](const char* command, const char* args) {
            asked.push_back(std::async(std::launch::async, [&bridge, command, args] { return bridge->call(command, args); }));
        };
        // The write holds the keyring's thread for longer than the test takes.
        ask("secret_set", R"({"key":"sync_token","value":"tok-late"})");
        std::this_thread::sleep_for(300ms);
        const std::pair<const char*, const char*> questions[] = {
            {"secret_store_state", "{}"},
            {"secret_get", R"({"key":"sync_token"})"},
            {"secret_get", R"({"key":"device_id"})"},
            {"secrets_available", "{}"},
        };
        for (std::size_t i = 0; i < c.questions; ++i) ask(questions[i % 4].first, questions[i % 4].second);
        if (c.questions > kBound) {
            // The one beyond the bound, whichever it is, is answered at once.
            std::vector<testing::HttpReply> early;
            ASSERT_TRUE(wait_until([&] {
                early.clear();
                for (auto& each : asked)
                    if (each.wait_for(0s) == std::future_status::ready) early.push_back(each.get());
                return !early.empty();
            }, 10s));
            ASSERT_EQ(early.size(), c.questions - kBound);
            EXPECT_EQ(early.front().status, 400);
            EXPECT_EQ(early.front().body, R"("the keyring is not answering and too many questions are waiting for it")");
            std::erase_if(asked, [](const auto& each) { return !each.valid(); });
        } else {
            std::this_thread::sleep_for(300ms);
        }

        program.signal(SIGTERM);
        // A session manager's grace period: past it the program is killed.
        const auto status = program.wait_exit(3s);
        if (!status) program.signal(SIGKILL);
        EXPECT_EQ(status, 0) << "still running 3 s after SIGTERM\n" << program.err();
        (void)program.wait_exit();
        const auto rows = testing::stored_rows(env.database());
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(rows.back().app, "BetaApp") << "the block open at the stop was lost";
        for (auto& each : asked) EXPECT_EQ(each.wait_for(10s), std::future_status::ready) << "a command was never answered";
        hung.resume();
    }
}

// Kills the keyring that owns the Secret Service's name (a crash), waits until
// the bus has let the name go, then starts it again, unlocked, on the same
// files and bus, as a session restarts it.
void restart_keyring(const ProgramEnv& env) {
    const auto pid = env.keyring().keyring_pid();
    ASSERT_TRUE(pid);
    ASSERT_EQ(kill(*pid, SIGKILL), 0);
    ASSERT_TRUE(wait_until([&] { return !env.keyring().keyring_pid().has_value(); }, 10s));
    ASSERT_TRUE(env.keyring().start_keyring());
    ASSERT_TRUE(env.keyring().keyring_pid());
}

bool has_critical(const std::string& err) { return err.find("CRITICAL") != std::string::npos; }

// A keyring killed and started again: the program follows the name to its new
// owner within seconds. "absent" is never answered while a keyring is there:
// on it the page keeps a sign-in in its local storage.
TEST(ProgramKeyring, AKeyringStartedAgainIsFollowed) {
    KELVARA_NEEDS_PROGRAMS(testing::kDesktopTools);
    testing::ProgramOnADesktop desktop;
    const auto started = desktop.start();
    ASSERT_TRUE(started) << started.error();
    const ProgramEnv& env = desktop.env;
    Program program(env, "restarted", KELVARA_HEADLESS_BINARY);
    const auto bridge = started_with_a_token(desktop, program);
    ASSERT_TRUE(bridge) << program.err();

    restart_keyring(env);
    if (HasFatalFailure()) return;
    std::vector<std::string> states;
    EXPECT_TRUE(wait_until([&] {
        states.push_back(bridge->call("secret_store_state").body);
        return states.back() == R"("usable")";
    }, 10s)) << states.back();
    EXPECT_EQ(std::count(states.begin(), states.end(), R"("absent")"), 0) << "of " << states.size();
    EXPECT_EQ(bridge->call("secret_get", R"({"key":"sync_token"})").body, R"("tok-5d1e")");
    EXPECT_EQ(bridge->call("secret_set", R"({"key":"sync_token","value":"tok-after"})").body, "null");
    EXPECT_EQ(env.stored_secret("sync_token"), "tok-after");
    EXPECT_EQ(bridge->call("secret_delete", R"({"key":"device_id"})").body, "null");

    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_exit(), 0) << program.err();
    EXPECT_FALSE(has_critical(program.err())) << program.err();
}

// Started with the keyring locked (its unlock prompt asked for), the keyring
// then killed and started again unlocked: the title key is taken from the new
// one, and every title of the run is encrypted.
TEST(ProgramKeyring, AKeyringLockedAtTheStartAndStartedAgainUnlockedGivesTheTitleKey) {
    KELVARA_NEEDS_PROGRAMS(testing::kDesktopTools);
    testing::ProgramOnADesktop desktop;
    const auto started = desktop.start();
    ASSERT_TRUE(started) << started.error();
    const ProgramEnv& env = desktop.env;
    ASSERT_TRUE(env.keyring().lock());

    Program program(env, "locked", KELVARA_HEADLESS_BINARY);
    ASSERT_TRUE(program.start({}));
    ASSERT_TRUE(wait_until([&] {
        return program.err().find("title encryption disabled until the keyring answers") != std::string::npos ||
               !program.running();
    })) << program.err();
    show_two_windows(desktop.windows());
    ASSERT_TRUE(wait_until([&] { return !stored_titles(env.database()).empty(); }, 20s));
    EXPECT_EQ(stored_titles(env.database()).front(), "Alpha private title") << "written while locked";

    restart_keyring(env);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(wait_until([&] { return all_encrypted(stored_titles(env.database())); }, 30s));
    every_title_is_encrypted_under_the_stored_key(program, env);
    EXPECT_FALSE(has_critical(program.err())) << program.err();
}

// Whether the keyring's unlock prompt shows on the display.
bool unlock_prompt_shown(const std::string& display) {
    return testing::output_of({"xwininfo", "-display", display, "-root", "-tree"}, testing::inherited_environment())
               .find("\"Unlock ") != std::string::npos;
}

// The program stopped while the keyring's unlock prompt (asked for at the
// start, the keyring being locked) is open: it ends at once and cleanly, and
// the keyring goes on (gnome-keyring ends itself on a Dismiss while its
// prompter shows).
TEST(ProgramKeyring, AStopWithTheUnlockPromptOpenLeavesTheKeyringRunning) {
    KELVARA_NEEDS_PROGRAMS(testing::kDesktopTools);
    KELVARA_NEEDS_PROGRAMS("dbus-update-activation-environment");
    KELVARA_NEEDS_PROGRAMS("xwininfo");
    testing::ProgramOnADesktop desktop;
    const auto started = desktop.start();
    ASSERT_TRUE(started) << started.error();
    const ProgramEnv& env = desktop.env;
    // The bus starts the keyring's prompter on the test's display.
    ASSERT_TRUE(testing::run_program(
        {"dbus-update-activation-environment", "DISPLAY=" + desktop.display.name()},
        testing::inherited_environment({{"DBUS_SESSION_BUS_ADDRESS", env.keyring().address()}})));
    ASSERT_TRUE(env.keyring().lock());
    const auto keyring = env.keyring().keyring_pid();
    ASSERT_TRUE(keyring);

    Program program(env, "prompted", KELVARA_HEADLESS_BINARY);
    ASSERT_TRUE(program.start({}));
    ASSERT_TRUE(wait_until([&] { return unlock_prompt_shown(desktop.display.name()) || !program.running(); }, 30s));
    ASSERT_TRUE(program.running()) << program.err();

    program.signal(SIGTERM);
    const auto status = program.wait_exit(3s);
    if (!status) program.signal(SIGKILL);
    EXPECT_EQ(status, 0) << "still running 3 s after SIGTERM\n" << program.err();
    EXPECT_FALSE(has_critical(program.err())) << program.err();
    EXPECT_FALSE(wait_until([&] { return env.keyring().keyring_pid() != keyring; }, 3s)) << "the keyring ended";
}

// The program's resident memory, from the kernel.
std::size_t resident_bytes(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6)) * 1024;
    return 0;
}

// Keyring reads, thousands of them as a page left open for weeks asks, leave
// the program's resident memory as it was.
TEST(ProgramKeyring, KeyringReadsCostNoMemory) {
    KELVARA_NEEDS_PROGRAMS(testing::kDesktopTools);
    testing::ProgramOnADesktop desktop;
    const auto started = desktop.start();
    ASSERT_TRUE(started) << started.error();
    std::size_t allowed = 1024 * 1024;
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's allocator would otherwise hold back what is freed, on
    // purpose; and it keeps a record of every thread that ever ran (each
    // keyring call starts a timer thread for its limit), about 0.8 MiB here.
    const char* asan = std::getenv("ASAN_OPTIONS");
    desktop.env.set("ASAN_OPTIONS", std::string(asan ? asan : "") + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0");
    allowed += 1024 * 1024;
#endif
    Program program(desktop.env, "reads", KELVARA_HEADLESS_BINARY);
    const auto bridge = started_with_a_token(desktop, program);
    ASSERT_TRUE(bridge) << program.err();
    const auto read = [&](int times) {
        for (int i = 0; i < times; ++i) ASSERT_EQ(bridge->call("secret_get", R"({"key":"sync_token"})").body, R"("tok-5d1e")");
    };
    read(1500);  // the program's own caches and pools fill
    const std::size_t before = resident_bytes(program.pid());
    ASSERT_GT(before, 0u);
    read(4000);
    const std::size_t after = resident_bytes(program.pid());
    EXPECT_LT(after, before + allowed) << "grew " << (after - std::min(before, after)) / 1024 << " KiB";
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_exit(), 0) << program.err();
}

}  // namespace
}  // namespace kelvara
