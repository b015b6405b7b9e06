#include "platform/linux/sigpipe_guard.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace kelvara {
namespace {

bool sigpipe_pending() {
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
}

bool sigpipe_blocked() {
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return sigismember(&mask, SIGPIPE) == 1;
}

// A write to a socket whose peer is closed: what XCB does when the X server
// has just died.
ssize_t write_to_closed_peer() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    close(fds[1]);
    const ssize_t n = write(fds[0], "x", 1);
    const int saved = errno;
    close(fds[0]);
    errno = saved;
    return n;
}

TEST(SigpipeGuard, AWriteToAVanishedPeerFailsInsteadOfEndingTheProcess) {
    ASSERT_FALSE(sigpipe_blocked());
    {
        const SigpipeGuard guard;
        EXPECT_EQ(write_to_closed_peer(), -1);
        EXPECT_EQ(errno, EPIPE);
    }
    // Reaching this line is the main check: SIGPIPE's default action ends the process.
    EXPECT_FALSE(sigpipe_pending()) << "the guard took its SIGPIPE off the thread";
    EXPECT_FALSE(sigpipe_blocked()) << "the old mask is back";
}

TEST(SigpipeGuard, LeavesAThreadThatBlocksSigpipeItselfAlone) {
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    {
        const SigpipeGuard guard;
        EXPECT_EQ(write_to_closed_peer(), -1);
    }
    EXPECT_TRUE(sigpipe_blocked());
    EXPECT_TRUE(sigpipe_pending()) << "a SIGPIPE the thread kept blocked is its own business";
    const timespec zero{0, 0};
    sigtimedwait(&pipe_set, nullptr, &zero);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace
}  // namespace kelvara
