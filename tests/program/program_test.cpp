// The real program, kelvara-time, as separate processes: the print flags, the
// start-up failures and their exit status, the hand-over from a second copy
// to the running one, and tracking the windows of a real X display with a
// real keyring until SIGTERM (by kelvara-time-headless too).
#include <gtest/gtest.h>
#include <algorithm>
#include <signal.h>

#include "db/title_cipher.h"
#include "program_process.h"
#include "support/time_text.h"
#include "testing/text_count.h"

namespace kelvara {
namespace {

using namespace std::chrono_literals;
using testing::count_of;
using testing::Program;
using testing::ProgramEnv;
using testing::stored_rows;
using testing::StoredRow;
using testing::wait_until;

// Starts the first copy and waits until its set-up step is over.
void start_first_copy(Program& program, const ProgramEnv& env, const std::vector<std::string>& args = {}) {
    ASSERT_TRUE(program.start(args));
    ASSERT_TRUE(wait_until([&] {
        return env.log().find("tracking started on launch") != std::string::npos || !program.running();
    }));
    ASSERT_TRUE(program.running()) << program.err();
}

TEST(Program, PrintFlagsPrintAndEndWithoutOpeningTheStore) {
    struct Case {
        std::vector<std::string> args;
        std::function<std::string(const ProgramEnv&)> out;
    };
    const Case cases[] = {
        {{"--version"}, [](const ProgramEnv&) { return std::string("0.5.0\n"); }},
        {{"-V"}, [](const ProgramEnv&) { return std::string("0.5.0\n"); }},
        {{"--autostart", "--log-dir", "--version"}, [](const ProgramEnv& e) { return e.log_dir().string() + "\n"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        ProgramEnv env;
        Program program(env, "first");
        ASSERT_TRUE(program.start(c.args));
        EXPECT_EQ(program.wait_exit(), 0);
        EXPECT_EQ(program.out(), c.out(env));
        // No title key was looked for (that would have said so here), no store opened.
        EXPECT_EQ(program.err(), "");
        EXPECT_FALSE(std::filesystem::exists(env.database()));
    }
}

TEST(Program, StartUpFailuresEndWithStatus101) {
    struct Case {
        const char* name;
        std::function<void(ProgramEnv&)> arrange;
        std::string err;
        std::string binary = KELVARA_BINARY;
    };
    const Case cases[] = {
        {"the data folder is a file",
         [](ProgramEnv& e) {
             std::filesystem::create_directories(e.data_dir().parent_path());
             std::fclose(std::fopen(e.data_dir().c_str(), "w"));
         },
         "Failed to setup app: error encountered during setup hook: "},
        {"no home folder",
         [](ProgramEnv& e) {
             e.unset("HOME");
             e.unset("XDG_DATA_HOME");
         },
         "Failed to setup app: error encountered during setup hook: "},
        {"no runtime folder for the single-instance lock",
         [](ProgramEnv& e) { e.unset("XDG_RUNTIME_DIR"); },
         "building the application failed: single-instance: "},
        {"an unknown shell", [](ProgramEnv& e) { e.set("KELVARA_SHELL", "qt"); }, "building the application failed: "},
        {"the desktop shell asked of the program without it",
         [](ProgramEnv& e) { e.set("KELVARA_SHELL", "gtk"); },
         "KELVARA_SHELL=gtk: the desktop shell is not part of this build", KELVARA_HEADLESS_BINARY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramEnv env;
        c.arrange(env);
        Program program(env, "first", c.binary);
        ASSERT_TRUE(program.start({}));
        EXPECT_EQ(program.wait_exit(), 101);
        EXPECT_NE(program.err().find(c.err), std::string::npos) << program.err();
        EXPECT_EQ(program.out(), "");
    }
}

TEST(Program, ASecondCopyHandsItsArgumentsToTheRunningCopyAndEnds) {
    ProgramEnv env;
    Program first(env, "first");
    start_first_copy(first, env);

    // "--version": printed by the running copy, which goes on; the second prints nothing.
    Program version(env, "version");
    ASSERT_TRUE(version.start({"--version"}));
    EXPECT_EQ(version.wait_exit(), 0);
    EXPECT_EQ(version.out(), "");
    EXPECT_EQ(version.err(), "");
    EXPECT_TRUE(wait_until([&] { return first.out() == "0.5.0\n"; })) << first.out();
    EXPECT_TRUE(first.running());

    Program stop(env, "stop");
    ASSERT_TRUE(stop.start({"--stop-tracking"}));
    EXPECT_EQ(stop.wait_exit(), 0);
    EXPECT_TRUE(wait_until([&] { return env.log().find("tracking stopped by command line") != std::string::npos; }));

    Program start(env, "start");
    ASSERT_TRUE(start.start({"--start-tracking"}));
    EXPECT_EQ(start.wait_exit(), 0);
    EXPECT_TRUE(wait_until([&] { return env.log().find("tracking started by command line") != std::string::npos; }));

    // A sole link is acted on twice: through the deep-link extension and among the arguments.
    Program link(env, "link");
    ASSERT_TRUE(link.start({"kelvaratime://focus/start?minutes=50"}));
    EXPECT_EQ(link.wait_exit(), 0);
    EXPECT_TRUE(wait_until(
        [&] { return count_of(env.log(), "[desktop_lib][INFO] deep link handled: StartFocus { minutes: 50 }\n") == 2; }))
        << env.log();

    // None of them started a store of its own: one copy runs.
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait_exit(), 0);
    EXPECT_EQ(count_of(env.log(), "tracking started on launch"), 1u) << env.log();
    EXPECT_NE(first.err().find("title encryption disabled: no OS credential store available\n"), std::string::npos)
        << first.err();
}

// --- a real desktop ------------------------------------------------------------

// The libraries of the desktop back end that the running program `pid` maps.
std::vector<std::string> desktop_libraries_mapped(pid_t pid) {
    std::vector<std::string> found;
    const std::string maps = testing::read_whole_file("/proc/" + std::to_string(pid) + "/maps");
    for (const char* library : {"libgtk-3", "libwebkit2gtk", "libjavascriptcoregtk", "libayatana", "libnotify"})
        if (maps.find(library) != std::string::npos) found.emplace_back(library);
    return found;
}

// The desktop program on the headless shell, and the program built without the
// desktop back end, which lets go of what its start touched while it tracks.
void records_the_windows_in_front_and_writes_the_open_block_on_sigterm(const std::string& binary) {
    testing::ProgramOnADesktop desktop;
    const auto started = desktop.start();
    ASSERT_TRUE(started) << started.error();
    const ProgramEnv& env = desktop.env;
    testing::X11Windows& windows = desktop.windows();

    Program program(env, "tracker", binary);
    start_first_copy(program, env);
    if (binary == KELVARA_HEADLESS_BINARY) {
        EXPECT_EQ(desktop_libraries_mapped(program.pid()), std::vector<std::string>{});
    }

    // The tracker samples every 2 seconds: each window stays in front for a few samples.
    const auto alpha = windows.create({"Alpha private title", std::nullopt, std::string("alpha\0AlphaApp\0", 15)});
    ASSERT_TRUE(windows.activate(alpha));
    std::this_thread::sleep_for(5s);
    const auto beta = windows.create({"Beta private title", std::nullopt, std::string("beta\0BetaApp\0", 13)});
    ASSERT_TRUE(windows.activate(beta));
    std::this_thread::sleep_for(5s);

    const Instant before_exit = now_utc();
    program.signal(SIGTERM);
    ASSERT_EQ(program.wait_exit(), 0) << program.err();

    const auto rows = stored_rows(env.database());
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].app, "AlphaApp");
    EXPECT_EQ(rows[1].app, "BetaApp");
    EXPECT_EQ(rows[0].end, rows[1].start);
    // The block still open at SIGTERM was written by the exit, with the exit time.
    const auto beta_end = parse_time(rows[1].end);
    ASSERT_TRUE(beta_end);
    EXPECT_GE(*beta_end, before_exit - 1s);  // stored to the second

    // The titles are stored encrypted under the key the program created in the keyring.
    const std::string key = env.stored_secret("db_key");
    ASSERT_EQ(key.size(), 64u) << key;
    auto cipher = TitleCipher::from_hex_key(key);
    ASSERT_TRUE(cipher);
    for (const auto& row : rows) EXPECT_TRUE(row.title.starts_with("enc1:")) << row.title;
    EXPECT_EQ(decrypt_title(*cipher, rows[0].title), "Alpha private title");
    EXPECT_EQ(decrypt_title(*cipher, rows[1].title), "Beta private title");
    EXPECT_EQ(program.err().find("title encryption disabled"), std::string::npos) << program.err();

    // The log has the start-up records and never a title or an application name.
    const std::string log = env.log();
    EXPECT_NE(log.find("[desktop_lib][INFO] tracking started on launch (autostart=false)\n"), std::string::npos) << log;
    for (const char* secret : {"Alpha", "Beta", "private title", "alpha", "beta"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in\n" << log;
}

TEST(Program, RecordsTheWindowsInFrontAndWritesTheOpenBlockOnSigterm) {
    KELVARA_NEEDS_PROGRAMS(testing::kDesktopTools);
    for (const std::string binary : {KELVARA_BINARY, KELVARA_HEADLESS_BINARY}) {
        SCOPED_TRACE(binary);
        records_the_windows_in_front_and_writes_the_open_block_on_sigterm(binary);
    }
}

// A start with the keyring locked: the program comes up at once and tracks,
// with titles plain meanwhile; once the keyring is unlocked (as the desktop
// would, here over D-Bus) it takes the title key and no plain title is left
// in the store, without a restart.
TEST(Program, StartedWithTheKeyringLockedEncryptsEveryTitleOnceItOpens) {
    KELVARA_NEEDS_PROGRAMS(testing::kDesktopTools);
    testing::ProgramOnADesktop desktop;
    const auto started = desktop.start();
    ASSERT_TRUE(started) << started.error();
    const ProgramEnv& env = desktop.env;
    testing::X11Windows& windows = desktop.windows();
    ASSERT_TRUE(env.keyring().lock());

    Program program(env, "locked", KELVARA_HEADLESS_BINARY);
    start_first_copy(program, env);
    EXPECT_TRUE(wait_until([&] {
        return program.err().find("title encryption disabled until the keyring answers") != std::string::npos;
    })) << program.err();

    const auto alpha = windows.create({"ENC1: Alpha salary review.ods", std::nullopt, std::string("alpha\0AlphaApp\0", 15)});
    ASSERT_TRUE(windows.activate(alpha));
    std::this_thread::sleep_for(5s);
    const auto beta = windows.create({"enc1: Beta notes on the merger", std::nullopt, std::string("beta\0BetaApp\0", 13)});
    ASSERT_TRUE(windows.activate(beta));
    ASSERT_TRUE(wait_until([&] { return !stored_rows(env.database()).empty(); }, 20s));
    EXPECT_EQ(stored_rows(env.database()).front().title, "ENC1: Alpha salary review.ods") << "written while locked";

    ASSERT_TRUE(env.keyring().unlock());
    const auto all_encrypted = [&] {
        const auto rows = stored_rows(env.database());
        // Titles that begin with the prefix, in either letter case, are no
        // encryptions: the key must have turned every one into one.
        const auto cipher = TitleCipher::from_hex_key(env.stored_secret("db_key"));
        return cipher && !rows.empty() && std::all_of(rows.begin(), rows.end(), [&](const StoredRow& r) {
            return try_decrypt_title(*cipher, r.title).has_value();
        });
    };
    EXPECT_TRUE(wait_until(all_encrypted, 30s));
    // The block open all along is written at the exit, encrypted too.
    program.signal(SIGTERM);
    ASSERT_EQ(program.wait_exit(), 0) << program.err();
    const auto rows = stored_rows(env.database());
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_TRUE(all_encrypted());
    const std::string key = env.stored_secret("db_key");
    ASSERT_EQ(key.size(), 64u) << "made once the keyring opened";
    auto cipher = TitleCipher::from_hex_key(key);
    ASSERT_TRUE(cipher);
    EXPECT_EQ(decrypt_title(*cipher, rows[0].title), "ENC1: Alpha salary review.ods");
    EXPECT_EQ(decrypt_title(*cipher, rows[1].title), "enc1: Beta notes on the merger");
    const std::string log = env.log();
    EXPECT_NE(log.find("title encryption enabled: the keyring answered"), std::string::npos) << log;
    for (const char* secret : {"Alpha", "Beta", "salary review", "the merger", key.c_str()})
        EXPECT_EQ(log.find(secret), std::string::npos) << "found in the log";
}

}  // namespace
}  // namespace kelvara
