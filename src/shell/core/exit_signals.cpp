/*
 * Carries SIGTERM and SIGINT out of the signal handler to an ordinary thread, where the callback
 * is free to lock and allocate. start publishes the pipe's write end in g_signal_fd, installs the
 * handler and then starts the thread; the destructor restores the handlers before it stops the
 * thread and closes the pipe. The descriptor in g_signal_fd also marks which watcher owns the
 * process-wide handlers.
 */
#include "shell/core/exit_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>

namespace kelvara {

namespace {

std::atomic<int> g_signal_fd{-1};
struct sigaction g_previous_term {};
struct sigaction g_previous_int {};

extern "C" void on_exit_signal(int signo) {
    // write may change errno, which the interrupted code may be about to read.
    const int saved = errno;
    const int fd = g_signal_fd.load();
    if (fd >= 0) {
        const unsigned char byte = static_cast<unsigned char>(signo);
        [[maybe_unused]] ssize_t n = write(fd, &byte, 1);
    }
    errno = saved;
}

}  // namespace

Result<std::unique_ptr<ExitSignalWatcher>> ExitSignalWatcher::start(Callback on_signal) {
    std::unique_ptr<ExitSignalWatcher> watcher(new ExitSignalWatcher());
    watcher->on_signal_ = std::move(on_signal);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return unexpected(std::string("cannot watch exit signals: ") + std::strerror(errno));
    watcher->read_fd_ = fds[0];
    watcher->write_fd_ = fds[1];
    // A full pipe must never block the handler.
    fcntl(watcher->write_fd_, F_SETFL, O_NONBLOCK);

    // Only the watcher that swaps out -1 goes on. A refused one is destroyed on return and closes
    // its own pipe, but leaves the handlers alone because g_signal_fd is not its descriptor.
    int expected = -1;
    if (!g_signal_fd.compare_exchange_strong(expected, watcher->write_fd_))
        return unexpected("exit signals are already watched in this process");

    struct sigaction action {};
    action.sa_handler = on_exit_signal;
    sigemptyset(&action.sa_mask);
    // The reset is per signal: after a SIGTERM, a first SIGINT still reaches the handler.
    action.sa_flags = static_cast<int>(SA_RESTART | SA_RESETHAND);
    sigaction(SIGTERM, &action, &g_previous_term);
    sigaction(SIGINT, &action, &g_previous_int);

    // The raw pointer stays valid because the destructor joins the thread before the members go.
    watcher->thread_ = std::thread([w = watcher.get()] { w->watch(); });
    return watcher;
}

void ExitSignalWatcher::watch() {
    while (true) {
        unsigned char byte = 0;
        const ssize_t n = read(read_fd_, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || byte == 0) return;  // 0: the watcher is stopping
        // The callback must not destroy the watcher, whose destructor joins this very thread.
        if (on_signal_) on_signal_(byte);
    }
}

ExitSignalWatcher::~ExitSignalWatcher() {
    // Handlers go back first: with the descriptor withdrawn earlier, a signal in between would
    // find -1 and be lost.
    if (write_fd_ >= 0 && g_signal_fd.load() == write_fd_) {
        sigaction(SIGTERM, &g_previous_term, nullptr);
        sigaction(SIGINT, &g_previous_int, nullptr);
        g_signal_fd.store(-1);
    }
    if (thread_.joinable()) {
        const unsigned char stop = 0;
        // The write end is non-blocking: a full pipe means the watcher is still
        // draining, so try again shortly.
        while (write(write_fd_, &stop, 1) < 0 && (errno == EINTR || errno == EAGAIN))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        thread_.join();
    }
    if (read_fd_ >= 0) close(read_fd_);
    if (write_fd_ >= 0) close(write_fd_);
}

}  // namespace kelvara
