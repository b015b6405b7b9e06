/*
 * Checks what reaches the log file, when it is rotated and who may read it. install_log_file
 * returns a handle, and log_record, which takes no handle itself, writes to the file only while
 * that handle lives; tests therefore drop it before they examine names and sizes. Where stamps or
 * file names matter, a clock moved by hand makes them predictable. The last two tests go through
 * LoggingExtension, which ties the file to the application's life and takes records from the page
 * as commands.
 */
#include "shell/logging/logging.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>

#include "shell/command_session.h"
#include "support/log.h"

namespace kelvara {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using json = nlohmann::json;
using testing::CommandSession, testing::read_file, testing::ShellEnv;

// A directory iterator gives no fixed order, so the names are sorted. A dot sorts before an
// underscore, which puts the live file first and the set-aside files after it, oldest first.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// 2026-03-08 14:05:09 UTC, moved on by hand.
struct FakeClock {
    std::chrono::system_clock::time_point now = std::chrono::system_clock::from_time_t(1772978709);
};

// Info is the lowest level that is written: five records go in and three lines come out.
TEST(LogFile, LineFormThresholdAndNoStandardOutput) {
    testing::TempDir dir;
    // Shared, because options.clock holds a copy of the lambda. Both copies must see the same now
    // when the test moves it.
    auto clock = std::make_shared<FakeClock>();
    LogFileOptions options;
    options.clock = [clock] { return clock->now; };

    ::testing::internal::CaptureStdout();
    {
        auto file = install_log_file(dir.path() / "logs", options);
        ASSERT_TRUE(file) << file.error();
        log_record(LogLevel::Info, "desktop_lib", "tracking started on launch (autostart=false)");
        log_record(LogLevel::Debug, "desktop_lib::db", "a debug record never reaches the file");
        log_record(LogLevel::Trace, "desktop_lib", "nor a trace record");
        // Moves 14:05:09 to 15:07:12, so the later lines prove that the clock is read for each
        // record and not once at installation.
        clock->now += 1h + 2min + 3s;
        log_record(LogLevel::Warn, "desktop_lib::db", "careful");
        log_record(LogLevel::Error, "desktop_lib", "broken");
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

    EXPECT_EQ(read_file(dir.path() / "logs" / "kelvara-time.log"),
              "[2026-03-08][14:05:09][desktop_lib][INFO] tracking started on launch (autostart=false)\n"
              "[2026-03-08][15:07:12][desktop_lib::db][WARN] careful\n"
              "[2026-03-08][15:07:12][desktop_lib][ERROR] broken\n");

    // Uninstalled with its handle: later records go nowhere, and a new start appends.
    log_record(LogLevel::Info, "desktop_lib", "dropped");
    auto again = install_log_file(dir.path() / "logs", options);
    ASSERT_TRUE(again);
    log_record(LogLevel::Info, "desktop_lib", "second run");
    // The arrow reaches the handle inside the result, so this drops the log file and not the
    // result.
    again->reset();
    const std::string text = read_file(dir.path() / "logs" / "kelvara-time.log");
    EXPECT_EQ(text.find("dropped"), std::string::npos);
    EXPECT_NE(text.find("][INFO] second run\n"), std::string::npos);
}

TEST(LogFile, RotationKeepsTheTwoNewestSetAsideFiles) {
    testing::TempDir dir;
    auto clock = std::make_shared<FakeClock>();
    LogFileOptions options;
    options.clock = [clock] { return clock->now; };
    auto file = install_log_file(dir.path(), options);
    ASSERT_TRUE(file);

    // Each line: 42 bytes of frame, 955 of message and the line end.
    const std::string message(955, 'x');
    const std::string line_prefix = "[2026-03-08][14:05:09][desktop_lib][INFO] ";
    ASSERT_EQ(line_prefix.size() + message.size() + 1, 998u);
    const std::size_t line_size = 998;
    // 2097152 / 998 gives 2101 whole lines, or 2096798 bytes. One more line would make 2097796 and
    // pass the limit, so that line has to start a new file.
    const std::size_t per_file = (2 * 1024 * 1024) / line_size;  // lines that fit in 2 MiB

    // Four files' worth, one rotation per minute.
    for (int f = 0; f < 4; ++f) {
        for (std::size_t i = 0; i < per_file; ++i) log_record(LogLevel::Info, "desktop_lib", message);
        // The minute passes after a file is full but before the next line forces the rotation, so
        // each set-aside name carries the time of rotation and not that of its last line.
        clock->now += 1min;
    }
    // Forces the fourth rotation and is then the only line in the live file, as the last check
    // confirms.
    log_record(LogLevel::Info, "desktop_lib", message);
    file->reset();

    // Rotations came at 14:06:09, 14:07:09, 14:08:09 and 14:09:09; the two oldest went.
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"kelvara-time.log",
                                                              "kelvara-time_2026-03-08_14-08-09.log",
                                                              "kelvara-time_2026-03-08_14-09-09.log"}));
    for (const auto& name : names_in(dir.path())) {
        const auto size = fs::file_size(dir.path() / name);
        EXPECT_LE(size, 2u * 1024 * 1024) << name;
        if (name != "kelvara-time.log") {
            // Set-aside files are exactly full, so rotation neither came early nor split a line.
            EXPECT_EQ(size, per_file * line_size) << name;
        }
    }
    EXPECT_EQ(fs::file_size(dir.path() / "kelvara-time.log"), line_size);
}

TEST(LogFile, RotationsWithinOneSecondLoseNothing) {
    testing::TempDir dir;
    auto clock = std::make_shared<FakeClock>();
    LogFileOptions options;
    options.clock = [clock] { return clock->now; };
    // Each line below takes 42 + 50 + 1 = 93 bytes, so a second one would exceed 100 and every
    // line gets its own file.
    options.max_bytes = 100;
    auto file = install_log_file(dir.path(), options);
    ASSERT_TRUE(file);
    // The clock stands still, so the second rotation finds its name taken and adds _1 instead of
    // overwriting the file with the a's. The c's stay in the live file.
    for (int i = 0; i < 3; ++i) log_record(LogLevel::Info, "desktop_lib", std::string(50, 'a' + static_cast<char>(i)));
    file->reset();
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"kelvara-time.log",
                                                              "kelvara-time_2026-03-08_14-05-09.log",
                                                              "kelvara-time_2026-03-08_14-05-09_1.log"}));
    EXPECT_NE(read_file(dir.path() / "kelvara-time_2026-03-08_14-05-09.log").find("aaaa"), std::string::npos);
    EXPECT_NE(read_file(dir.path() / "kelvara-time_2026-03-08_14-05-09_1.log").find("bbbb"), std::string::npos);
}

TEST(LogFile, TheFileIsTheUsersAloneNewOldAndAfterRotation) {
    // Under this mask a newly created file would usually be readable by group and others, so the
    // private mode has to come from the logging code. The mask belongs to the whole process, hence
    // the restore at the end.
    const mode_t old_mask = ::umask(022);
    testing::TempDir dir;
    const fs::path log = dir.path() / "kelvara-time.log";
    const auto perms = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
    constexpr fs::perms kPrivate = fs::perms::owner_read | fs::perms::owner_write;
    LogFileOptions options;
    options.max_bytes = 100;
    {
        auto file = install_log_file(dir.path(), options);
        ASSERT_TRUE(file);
        EXPECT_EQ(perms(log), kPrivate);
    }
    // Named like a rotated file, so that installation recognises it as one of its own and tightens
    // its permissions together with those of the live file.
    const fs::path set_aside = dir.path() / "kelvara-time_2026-03-08_14-05-09.log";
    std::ofstream(set_aside) << "an older run\n";
    for (const fs::path& p : {log, set_aside})
        fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                               fs::perms::others_read);
    auto file = install_log_file(dir.path(), options);
    EXPECT_EQ(perms(set_aside), kPrivate);
    ASSERT_TRUE(file);
    EXPECT_EQ(perms(log), kPrivate);
    // Each line is 42 + 60 + 1 = 103 bytes, so no two can share a file and rotation is certain.
    for (int i = 0; i < 3; ++i) log_record(LogLevel::Info, "desktop_lib", std::string(60, 'x'));
    file->reset();
    ::umask(old_mask);
    ASSERT_GE(names_in(dir.path()).size(), 2u);  // rotated at least once
    for (const auto& name : names_in(dir.path())) EXPECT_EQ(perms(dir.path() / name), kPrivate) << name;
}

TEST(LogFile, ExtensionWritesIntoTheLogDirectory) {
    testing::ShellEnv env;
    auto built = testing::headless_builder(env).add_extension(std::make_shared<LoggingExtension>()).build(
        testing::test_context());
    ASSERT_TRUE(built) << built.error();
    const fs::path log_dir = env.home() / ".local/state/com.timekelvara.desktop/logs";
    auto& app = *built->app;
    // The extension has installed the log during build, so a record made at Ready is already
    // written.
    const int status = app.run([](App& a, const RunEvent& e) {
        if (e.kind == RunEvent::Kind::Ready) {
            log_record(LogLevel::Info, "desktop_lib", "hello");
            a.request_exit(0);
        }
    });
    EXPECT_EQ(status, 0);
    // No clock is injected here, so the stamp is matched by its shape and not by its value.
    EXPECT_TRUE(std::regex_search(read_file(log_dir / "kelvara-time.log"),
                                  std::regex(R"(^\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[desktop_lib\]\[INFO\] hello\n$)")));
    // Shut down with the application: nothing is written afterwards.
    log_record(LogLevel::Info, "desktop_lib", "after");
    EXPECT_EQ(read_file(log_dir / "kelvara-time.log").find("after"), std::string::npos);

    // Without HOME the extension cannot start, and the build says which one failed.
    env.unset("HOME");
    auto failed = testing::headless_builder(env).add_extension(std::make_shared<LoggingExtension>()).build(
        testing::test_context());
    ASSERT_FALSE(failed);
    // rfind with position 0 can match only at the start, which makes this a prefix test; the rest
    // of the message is left open.
    EXPECT_EQ(failed.error().rfind("log: could not resolve the application log directory", 0), 0u) << failed.error();
}

// The page gives levels as numbers, where 2 is debug, 3 info and 4 warn, and its records carry the
// target "webview".
TEST(ExtensionCommands, PageLogRecordsAreWrittenOneLineEach) {
    ShellEnv env;
    CommandSession s(env, std::make_shared<LoggingExtension>(), testing::test_context());
    ASSERT_TRUE(s);
    s.run([&] {
        EXPECT_EQ(s.call("plugin:log|log", {{"level", 3}, {"message", "sync page uploaded blocks=3"}}), json({{"ok", nullptr}}));
        EXPECT_EQ(s.call("plugin:log|log", {{"level", 4}, {"message", "two\nlines\r"}}), json({{"ok", nullptr}}));
        // A record below the threshold is still answered with ok; it is dropped without an error
        // for the page.
        EXPECT_EQ(s.call("plugin:log|log", {{"level", 2}, {"message", "debug is below the threshold"}}), json({{"ok", nullptr}}));
        // The numbers 0 and 6 lie just outside the five levels, a level given by name is refused,
        // and a record without a message is refused as well.
        for (const json& bad : {json{{"level", 0}, {"message", "x"}}, json{{"level", 6}, {"message", "x"}},
                                json{{"level", "info"}, {"message", "x"}}, json{{"level", 3}}}) {
            EXPECT_TRUE(s.call("plugin:log|log", bad).contains("error")) << bad;
        }
    });
    const std::string log = testing::read_file(env.home() / ".local/state/com.timekelvara.desktop/logs/kelvara-time.log");
    EXPECT_NE(log.find("[webview][INFO] sync page uploaded blocks=3\n"), std::string::npos) << log;
    // The line break and carriage return inside the message appear in the file as a backslash and
    // a letter. Only the final \n is a real line end, so one record stays one line.
    EXPECT_NE(log.find("[webview][WARN] two\\nlines\\r\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("debug is below"), std::string::npos) << log;
}

}  // namespace
}  // namespace kelvara
