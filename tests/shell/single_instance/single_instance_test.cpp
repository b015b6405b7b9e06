/*
 * Checks that a second start of the program finds the running copy, passes its arguments and
 * working folder to it and ends. The message encoding is tested alone first, then
 * SingleInstance::acquire and hand_over inside one process, with an Inbox collecting what the
 * listener receives, and last the extension between two real processes. A running copy lasts as
 * long as the object that acquire returned, so the tests use scopes and reset to end one before
 * the next may start. Each test works in its own ShellEnv runtime folder, where the socket
 * "instance.sock" lives.
 */
#include "shell/single_instance/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>

#include "shell/shell_test_env.h"
#include "shell/single_instance/single_instance_extension.h"
#include "testing/child_process.h"

namespace kelvara {
namespace {

namespace fs = std::filesystem;
using testing::ShellEnv;

// Collects hand-overs from the listener thread.
struct Inbox {
    // Guards messages, which the listener thread fills while the test's thread reads it.
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<HandOver> messages;

    // The returned function keeps a pointer to this Inbox, so the Inbox must outlive the
    // SingleInstance using it. The tests declare it first, so it is destroyed last.
    SingleInstance::Receiver receiver() {
        return [this](HandOver m) {
            {
                std::lock_guard lock(mutex);
                messages.push_back(std::move(m));
            }
            arrived.notify_all();
        };
    }
    // Returns a copy made under the lock, so the caller can compare it while the listener goes on
    // receiving.
    std::vector<HandOver> taken() {
        std::lock_guard lock(mutex);
        return messages;
    }
};

// The address of the running copy's socket in `dir`.
sockaddr_un socket_address(const fs::path& dir) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (dir / "instance.sock").string();
    // The extra byte copies the terminating null. The path together with that null has to fit into
    // sun_path, which holds 108 bytes on Linux.
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return addr;
}

TEST(HandOverWire, RoundTrip) {
    // The awkward shapes: an empty argument in the middle, which must not be taken for the end of
    // the list, bytes that are not UTF-8, an empty folder and no arguments at all.
    const HandOver messages[] = {
        {{"kelvara-time", "--show", "", "kelvaratime://focus/start?minutes=50"}, "/home/ada"},
        {{"\xff\xfe not UTF-8"}, ""},
        {{}, "/"},
    };
    for (const auto& m : messages) EXPECT_EQ(decode_hand_over(encode_hand_over(m)), m);

    EXPECT_FALSE(decode_hand_over(""));
    EXPECT_FALSE(decode_hand_over("kelvara-handover-1"));
    // The lengths are given because a std::string built from the bare literal would stop at the
    // first null. The marker has 18 bytes, and null, slash and null make 21. This message is well
    // formed apart from the 2 in its marker; the next one adds an "x" as byte 22 with no null
    // after it.
    EXPECT_FALSE(decode_hand_over(std::string("kelvara-handover-2\0/\0", 21)));
    EXPECT_FALSE(decode_hand_over(std::string("kelvara-handover-1\0/\0x", 22)));  // unterminated field
}

TEST(SingleInstance, SecondAcquireFindsTheRunningCopyAndHandsOver) {
    ShellEnv env;
    const fs::path dir = env.runtime();
    Inbox inbox;
    auto first = SingleInstance::acquire(dir, inbox.receiver());
    ASSERT_TRUE(first) << first.error();
    // The result has two layers: the outer one fails on an error, while an empty inner one means
    // that another copy is already running, as for second below.
    ASSERT_TRUE(*first);

    auto second = SingleInstance::acquire(dir, [](HandOver) { ADD_FAILURE() << "the second copy received"; });
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second);

    const HandOver message{{"kelvara-time", "--stop-tracking"}, "/tmp"};
    auto sent = hand_over(dir, message);
    ASSERT_TRUE(sent) << sent.error();
    // The inbox is read at once, without waiting, so hand_over may report success only after the
    // receiver has taken the message.
    EXPECT_EQ(inbox.taken(), std::vector<HandOver>{message});

    // Once the running copy ends, the lock and the socket are free for the next.
    first->reset();
    EXPECT_FALSE(fs::exists(dir / "instance.sock"));
    auto next = SingleInstance::acquire(dir, inbox.receiver());
    ASSERT_TRUE(next && *next);
}

TEST(SingleInstance, StaleSocketOfACrashedCopyIsReplaced) {
    ShellEnv env;
    const fs::path dir = env.runtime();
    {
        // A socket file whose listener is gone, as a crash leaves it.
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr = socket_address(dir);
        // bind creates the socket file, but listen is never called and close does not remove the
        // file, so later connections to it are refused.
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        close(fd);
    }
    SingleInstanceOptions quick;
    // The attempt below cannot succeed, so a wait of 200 ms keeps the test short.
    quick.connect_wait = std::chrono::milliseconds(200);
    // Nobody listens: a would-be second copy gives up with an error, not a hang.
    EXPECT_FALSE(hand_over(dir, {{"kelvara-time"}, "/"}, quick));

    Inbox inbox;
    // Binding to a path that already exists fails, so acquire has to remove the leftover file
    // before it can listen there.
    auto running = SingleInstance::acquire(dir, inbox.receiver());
    // error() may be read only when the result holds no value; if just the inner part is empty,
    // there is no text to print.
    ASSERT_TRUE(running && *running) << (running ? std::string() : running.error().text());
    ASSERT_TRUE(hand_over(dir, {{"kelvara-time", "--show"}, "/"}));
    EXPECT_EQ(inbox.taken().size(), 1u);
}

TEST(SingleInstance, RefusesOtherUsersOversizedAndMalformedHandOvers) {
    ShellEnv env;
    const fs::path dir = env.runtime();
    Inbox inbox;
    SingleInstanceOptions foreign;
    // The listener is told to accept a different user id, which makes this process, with its real
    // id, the foreign one.
    foreign.accepted_uid = geteuid() + 1;  // as if this process were another user
    {
        // The inner scope ends this copy, so the acquire after it can become the running one with
        // default options.
        auto running = SingleInstance::acquire(dir, inbox.receiver(), foreign);
        ASSERT_TRUE(running && *running);
        auto sent = hand_over(dir, {{"kelvara-time", "--show"}, "/"});
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error(), "the running copy did not accept the hand-over");
    }

    auto running = SingleInstance::acquire(dir, inbox.receiver());
    ASSERT_TRUE(running && *running);
    // Past 64 KiB: the sender refuses by itself, and the receiver refuses a
    // sender that does not.
    const HandOver big{{"kelvara-time", std::string(70 * 1024, 'x')}, "/"};
    // 70 * 1024 is 71680 bytes, above the limit of 65536, and the "too long" text shows that the
    // sender's own check stopped it.
    auto too_big = hand_over(dir, big);
    ASSERT_FALSE(too_big);
    EXPECT_NE(too_big.error().find("too long"), std::string::npos);
    SingleInstanceOptions lax;
    // Raises only the sender's limit, to 1048576 bytes, so the 71680 bytes pass its check and the
    // refusal has to come from the listener, which kept its defaults.
    lax.max_bytes = 1024 * 1024;
    EXPECT_FALSE(hand_over(dir, big, lax));

    {
        // Garbage on the socket.
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr = socket_address(dir);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(write(fd, "hello", 5), 5);
        // Closing the writing side tells the listener that the message ends here, so it need not
        // wait for more.
        shutdown(fd, SHUT_WR);
        char answer[4];
        // A read of 0 means the listener closed the connection without an answer. The call blocks
        // until then, so the garbage has been dealt with before the inbox is checked.
        EXPECT_EQ(read(fd, answer, sizeof answer), 0);
        close(fd);
    }
    // The same inbox served both listeners, so this covers the foreign sender, both oversized
    // messages and the garbage.
    EXPECT_TRUE(inbox.taken().empty());
    // The listener still serves a proper hand-over afterwards.
    ASSERT_TRUE(hand_over(dir, {{"kelvara-time", "--show"}, "/"}));
    EXPECT_EQ(inbox.taken().size(), 1u);
}

// --- two real processes -----------------------------------------------------

constexpr const char* kSecondCopyRole = "KELVARA_TEST_SECOND_COPY";
// Used on both sides: the second process starts with these arguments, and the first expects to
// receive them unchanged and in this order.
const std::vector<std::string> kSecondCopyArgs = {"kelvara-time", "kelvaratime://focus/start?minutes=50", "--show"};

// Not a test of its own: the body of the second copy that
// HandOverBetweenTwoProcesses starts from this same test program.
TEST(SingleInstanceProcess, SecondCopy) {
    if (!std::getenv(kSecondCopyRole)) GTEST_SKIP() << "runs only as the second copy of another test";
    auto builder = make_app_builder();
    // _Exit ends the process at once, without destructors or the test framework's own result, so
    // the parent sees exactly this status. 102 means there was no builder, 101 that the build
    // failed.
    if (!builder) std::_Exit(102);
    (*builder)->args(kSecondCopyArgs).handle_exit_signals(false).add_extension(
        std::make_shared<SingleInstanceExtension>([](App&, std::vector<std::string>, std::string) {}));
    auto built = (*builder)->build(testing::test_context());
    if (!built) {
        std::fprintf(stderr, "%s\n", built.error().c_str());
        std::_Exit(101);
    }
    // 0 when handed over; 3 when this copy wrongly became the running one.
    std::_Exit(built->ended_early ? *built->ended_early : 3);
}

// Runs the second copy to its end and returns its exit status, or -1 if it could not be started
// and -2 if no exit status was obtained. It blocks meanwhile, so it must not be called on the
// thread that runs the first copy's loop.
int start_second_copy(const ShellEnv& env, const fs::path& cwd) {
    testing::Environment vars = env.vars();
    vars[kSecondCopyRole] = "1";
    vars["KELVARA_SHELL"] = "headless";
    testing::Launch launch;
    launch.env = testing::inherited_environment(vars, {"KELVARA_BRIDGE_PORT"});
    launch.out.clear();  // the second copy's output goes with this program's
    launch.err.clear();
    launch.cwd = cwd;
    testing::ChildProcess second;
    // /proc/self/exe names this test program wherever it was started from, and the filter limits
    // the child to the SecondCopy body.
    if (!second.start({"/proc/self/exe", "--gtest_filter=SingleInstanceProcess.SecondCopy"}, launch)) return -1;
    return second.wait_exit().value_or(-2);
}

TEST(SingleInstanceProcess, HandOverBetweenTwoProcesses) {
    if (std::getenv(kSecondCopyRole)) GTEST_SKIP();
    ShellEnv env;
    const fs::path cwd = env.home();
    struct Received {
        std::vector<std::string> args;
        std::string cwd;
        bool on_main_thread;
    };
    // Needs no lock: the callback is expected on the main thread, which is checked below, and the
    // list is read only after the loop has ended.
    std::vector<Received> received;
    auto built = testing::headless_builder(env)
                     .add_extension(std::make_shared<SingleInstanceExtension>(
                         [&](App& app, std::vector<std::string> args, std::string dir) {
                             received.push_back({std::move(args), std::move(dir), app.on_main_thread()});
                         }))
                     .build(testing::test_context());
    ASSERT_TRUE(built) << built.error();

    // A value that start_second_copy does not use for its own failures, so a helper that never ran
    // can be told apart.
    int second_status = -100;
    std::thread second;
    const int status = built->app->run([&](App& app, const RunEvent& event) {
        if (event.kind != RunEvent::Kind::Ready) return;
        // The loop must keep running to take the hand-over while the second copy waits for its
        // answer, so the blocking start happens on a thread of its own.
        second = std::thread([&] {
            second_status = start_second_copy(env, cwd);
            // The hand-over was queued before the second copy got its answer.
            app.post([&app] { app.request_exit(0); });
        });
    });
    // Only after the join may second_status be read, since the helper thread writes it.
    second.join();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(second_status, 0);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].args, kSecondCopyArgs);
    EXPECT_EQ(received[0].cwd, cwd.string());
    EXPECT_TRUE(received[0].on_main_thread);
    // The application object still exists here, so the socket has to be removed when the loop
    // ends, not only when the application is destroyed.
    EXPECT_FALSE(fs::exists(env.app_runtime() / "instance.sock"));
}

}  // namespace
}  // namespace kelvara
