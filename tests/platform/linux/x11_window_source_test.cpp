#include "platform/linux/x11_window_source.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "db/activity_blocks.h"
#include "db/store.h"
#include "testing/private_display.h"
#include "testing/requirements.h"
#include "testing/temp_dir.h"
#include "testing/x11_windows.h"
#include "tracker/tracker.h"

namespace kelvara {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testing::PrivateDisplay;

// These tests need an X session (scripts/with-session gives one). Without one
// they are skipped on a developer's machine and fail in CI.
#define REQUIRE_X_SESSION() KELVARA_NEEDS(std::getenv("DISPLAY") != nullptr, "no DISPLAY: run under scripts/with-session")

std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

std::string own_executable_name() { return std::filesystem::read_symlink("/proc/self/exe").filename().string(); }

using Windows = testing::X11Windows;

class X11Test : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_X_SESSION();
        ASSERT_TRUE(display_.start(true)) << "could not start Xvfb with openbox";
        windows_ = std::make_unique<Windows>(display_.name());
        ASSERT_TRUE(windows_->ok());
    }

    PrivateDisplay display_;
    std::unique_ptr<Windows> windows_;
};

TEST(X11WindowSourceNoDisplay, AMissingDisplayIsAFailedReadNotACrash) {
    X11WindowSource nowhere(":65533");
    EXPECT_FALSE(nowhere.foreground_window().has_value());
    EXPECT_FALSE(nowhere.idle_milliseconds().has_value());
    EXPECT_FALSE(nowhere.read_window(0x200001).has_value());

    // No DISPLAY at all: the same.
    const char* saved = std::getenv("DISPLAY");
    const std::string keep = saved != nullptr ? saved : "";
    unsetenv("DISPLAY");
    X11WindowSource unset;
    EXPECT_FALSE(unset.foreground_window().has_value());
    EXPECT_FALSE(unset.idle_milliseconds().has_value());
    if (saved != nullptr) setenv("DISPLAY", keep.c_str(), 1);
}

TEST_F(X11Test, ReadsTitleClassAndProcessOfEachKindOfWindow) {
    struct Case {
        const char* name;
        Windows::Props props;
        std::optional<ForegroundWindow> expected;  // none: the read fails
    };
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string own = own_executable_name();
    const Case cases[] = {
        {"EWMH title and class", {"Notes — naïve"s, "ignored"s, "notes\0KelvaraNotes\0"s},
         ForegroundWindow{"Notes — naïve", exe, "KelvaraNotes"}},
        {"WM_NAME in Latin-1 when there is no EWMH title", {std::nullopt, "Caf\xe9"s, "c\0Cafe\0"s},
         ForegroundWindow{"Café", exe, "Cafe"}},
        {"WM_NAME holding UTF-8 bytes", {std::nullopt, "Ärger"s, "c\0Cafe\0"s}, ForegroundWindow{"Ärger", exe, "Cafe"}},
        {"no title, no class: empty title and the executable's name", {std::nullopt, std::nullopt, std::nullopt},
         ForegroundWindow{"", exe, own}},
        {"a class with an empty class part falls back too", {"t"s, std::nullopt, "only-instance\0\0"s},
         ForegroundWindow{"t", exe, own}},
        {"an EWMH title that is not UTF-8 gives way to WM_NAME", {"bad \xff title"s, "fine"s, "c\0C\0"s},
         ForegroundWindow{"fine", exe, "C"}},
        {"... and without WM_NAME fails the read", {"bad \xff title"s, std::nullopt, "c\0C\0"s}, std::nullopt},
        // Titles keep 254 UTF-16 code units, cut between characters.
        {"a long title", {std::string(300, 'a'), std::nullopt, "c\0C\0"s},
         ForegroundWindow{std::string(254, 'a'), exe, "C"}},
        {"three bytes a unit", {repeat("€", 300), std::nullopt, "c\0C\0"s}, ForegroundWindow{repeat("€", 254), exe, "C"}},
        {"two units a character", {repeat("😀", 200), std::nullopt, "c\0C\0"s},
         ForegroundWindow{repeat("😀", 127), exe, "C"}},
        {"a pair is never split", {std::string(253, 'a') + "😀b", std::nullopt, "c\0C\0"s},
         ForegroundWindow{std::string(253, 'a'), exe, "C"}},
        {"Latin-1 WM_NAME", {std::nullopt, std::string(300, '\xe9'), "c\0C\0"s},
         ForegroundWindow{repeat("é", 254), exe, "C"}},
    };

    X11WindowSource source(display_.name());
    for (const auto& c : cases) {
        const xcb_window_t w = windows_->create(c.props, false);
        auto facts = source.read_window(w);
        if (c.expected) {
            ASSERT_TRUE(facts.has_value()) << c.name << ": " << facts.error();
            EXPECT_EQ(*facts, *c.expected) << c.name;
        } else {
            EXPECT_FALSE(facts.has_value()) << c.name;
        }
        windows_->destroy(w);
    }
}

// Reads a window of this process from a child that may not see this process's
// executable, as a window of another user's program is read: the child gives
// up root, or, when the tests do not run as root, this process makes itself
// undumpable while the child reads. The facts come back "title\0path\0app".
std::optional<std::string> read_as_another_user(const std::string& display, xcb_window_t window) {
    const bool root = geteuid() == 0;
    if (!root) prctl(PR_SET_DUMPABLE, 0);
    int fds[2];
    if (pipe(fds) != 0) return std::nullopt;
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        if (root && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
        X11WindowSource source(display);
        auto facts = source.read_window(window);
        if (!facts) _exit(1);
        const std::string text = facts->title + '\0' + facts->executable_path + '\0' + facts->app_name;
        const bool written = write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
        _exit(written ? 0 : 3);
    }
    close(fds[1]);
    std::string text;
    char buf[512];
    for (ssize_t n; child > 0 && (n = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    const bool ok = child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!root) prctl(PR_SET_DUMPABLE, 1);
    if (!ok) return std::nullopt;
    return text;
}

TEST_F(X11Test, AWindowOfAnotherUsersProcessIsReadWithoutItsExecutable) {
    const xcb_window_t classed = windows_->create({"Root's editor"s, std::nullopt, "e\0Editor\0"s}, false);
    const xcb_window_t plain = windows_->create({"Plain"s, std::nullopt, std::nullopt}, false);
    windows_->sync();
    EXPECT_EQ(read_as_another_user(display_.name(), classed), "Root's editor\0\0Editor"s);
    // Without a class, the application is the process's command name, which
    // every user may read.
    std::string comm;
    std::getline(std::ifstream("/proc/self/comm"), comm);
    EXPECT_EQ(read_as_another_user(display_.name(), plain), "Plain\0\0"s + comm);
}

TEST_F(X11Test, AWindowThatVanishesIsAFailedReadAndTheSourceGoesOn) {
    X11WindowSource source(display_.name());
    const xcb_window_t gone = windows_->create({"Gone"s, std::nullopt, "g\0Gone\0"s});
    windows_->destroy(gone);
    EXPECT_FALSE(source.read_window(gone).has_value());

    // Windows appear, take the focus and vanish while another thread reads the
    // window in front as fast as it can: every read answers, none aborts.
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (!done) {
            (void)source.foreground_window();
            (void)source.idle_milliseconds();
            ++reads;
        }
    });
    for (int i = 0; i < 20; ++i) {
        const xcb_window_t w = windows_->create({"Flash " + std::to_string(i), std::nullopt, "f\0Flash\0"s});
        if (i % 2 == 0) windows_->managed(w);
        windows_->destroy(w);
    }
    done = true;
    reader.join();
    EXPECT_GT(reads.load(), 0);

    const xcb_window_t stays = windows_->create({"Stays"s, std::nullopt, "s\0Stays\0"s});
    ASSERT_TRUE(windows_->activate(stays));
    auto facts = source.foreground_window();
    ASSERT_TRUE(facts.has_value()) << facts.error();
    EXPECT_EQ(facts->title, "Stays");
    auto idle = source.idle_milliseconds();
    ASSERT_TRUE(idle.has_value()) << idle.error();
    EXPECT_LT(*idle, 60'000u) << "input was just sent";
}

// The tracker's order of reads: the idle read sends the window read's
// requests ahead with it. Whatever came between (another window in front,
// idle reads with no window read after them, a window read of its own), the
// window read answers for the window in front at that moment.
TEST_F(X11Test, AWindowReadAfterAnIdleReadFollowsTheWindowInFront) {
    X11WindowSource source(display_.name());
    const xcb_window_t a = windows_->create({"First"s, std::nullopt, "a\0First\0"s});
    const xcb_window_t b = windows_->create({"Second"s, std::nullopt, "b\0Second\0"s});
    const auto front_title = [&] {
        auto facts = source.foreground_window();
        return facts ? facts->title : "error: " + facts.error();
    };
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(windows_->activate(a));
        ASSERT_TRUE(source.idle_milliseconds().has_value());
        EXPECT_EQ(front_title(), "First") << "round " << round;
        EXPECT_EQ(front_title(), "First") << "a window read of its own, round " << round;

        ASSERT_TRUE(windows_->activate(b));
        ASSERT_TRUE(source.idle_milliseconds().has_value());
        ASSERT_TRUE(source.idle_milliseconds().has_value());
        EXPECT_EQ(front_title(), "Second") << "round " << round;
    }
}

TEST(X11WindowSourceReconnect, ReadsFailWhileTheServerIsGoneAndResumeWhenItIsBack) {
    REQUIRE_X_SESSION();
    // A display number far above those that servers choosing their own
    // number (from 0 upwards) take, so that it is still free for the restart.
    std::random_device random;
    const auto pick = [&] { return 300 + static_cast<int>(random() % 600); };
    auto first = std::make_unique<PrivateDisplay>();
    int number = pick();
    for (int tries = 0; tries < 10 && !first->start(false, number); ++tries) number = pick();
    ASSERT_EQ(first->number(), number) << "could not start Xvfb";

    X11WindowSource source(first->name());
    ASSERT_TRUE(source.idle_milliseconds().has_value());
    EXPECT_FALSE(source.foreground_window().has_value()) << "no window manager, no active window";

    first.reset();
    EXPECT_FALSE(source.idle_milliseconds().has_value()) << "the server is gone";
    EXPECT_FALSE(source.foreground_window().has_value());
    EXPECT_FALSE(source.idle_milliseconds().has_value());

    PrivateDisplay second;
    ASSERT_TRUE(second.start(false, number));
    auto idle = source.idle_milliseconds();
    EXPECT_TRUE(idle.has_value()) << idle.error();
}

TEST_F(X11Test, TrackerLoopRecordsTheBlocksOfTwoWindowsInTheStore) {
    testing::TempDir dir;
    auto conn = open_store(dir.file("activity.db"));
    ASSERT_TRUE(conn.has_value()) << conn.error();
    auto tracker = std::make_shared<TrackerState>(Db(std::move(*conn)), std::make_shared<PrivacyRuleCache>(),
                                                  std::make_shared<X11WindowSource>(display_.name()), system_clock());

    const xcb_window_t alpha = windows_->create({"Alpha — naïve"s, std::nullopt, "alpha\0KelvaraAlpha\0"s});
    const xcb_window_t beta = windows_->create({" Beta\tnotes "s, std::nullopt, "beta\0KelvaraBeta\0"s});
    ASSERT_TRUE(windows_->activate(alpha));

    const Instant before = now_utc();
    start_tracker(tracker);
    std::this_thread::sleep_for(3s);  // ticks at about 0 s and 2 s
    ASSERT_TRUE(windows_->activate(beta));
    const Instant switched = now_utc();
    std::this_thread::sleep_for(3s);
    const Instant stopping = now_utc();
    stop_tracker(*tracker);
    const Instant after = now_utc();
    EXPECT_TRUE(wait_for_tracker_loops(*tracker, 5s));

    EXPECT_EQ(current_activity(*tracker),
              (CurrentActivity{"KelvaraBeta", "Betanotes", own_executable_name(), false,
                               current_activity(*tracker).value_or(CurrentActivity{}).idle_seconds}));

    auto db = tracker->db.lock();
    auto blocks = blocks_between(db.conn(), before - 1h, after + 1h);
    ASSERT_TRUE(blocks.has_value()) << blocks.error();
    ASSERT_EQ(blocks->size(), 2u);
    const ActivityBlock& a = (*blocks)[0];
    const ActivityBlock& b = (*blocks)[1];
    EXPECT_EQ(a.app_name, "KelvaraAlpha");
    EXPECT_EQ(a.window_title, "Alpha — naïve");
    EXPECT_EQ(a.process_name, own_executable_name());
    EXPECT_EQ(b.app_name, "KelvaraBeta");
    EXPECT_EQ(b.window_title, "Betanotes");
    EXPECT_EQ(b.process_name, own_executable_name());

    // The first block starts at the first tick and ends where the second
    // begins, at the first tick that saw the switch; the second ends at the stop.
    const auto t = [](const std::string& text) { return *parse_time(text); };
    EXPECT_GE(t(a.start_time), before);
    EXPECT_LT(t(a.start_time), switched);
    EXPECT_EQ(a.end_time, b.start_time);
    EXPECT_GE(t(b.start_time), switched - 1s);  // activation returns once the switch is visible
    EXPECT_LE(t(b.start_time), stopping);
    EXPECT_GE(t(b.end_time), stopping);
    EXPECT_LE(t(b.end_time), after);
    EXPECT_GE(a.duration_seconds, 1);
    EXPECT_GE(b.duration_seconds, 1);
}

}  // namespace
}  // namespace kelvara
