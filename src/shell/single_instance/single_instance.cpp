/*
 * Keeps one running copy per folder by means of a file lock, and carries a later copy's arguments
 * to the first over a Unix socket. The copy that gets the lock in `acquire` binds the socket and
 * starts a thread, which polls for connections and passes each decoded message to the receiver. A
 * copy that gets null from `acquire` can call `hand_over`, which sends one encoded message and
 * waits for the acknowledgement. `stop` wakes the thread through a pipe, joins it, and gives up
 * the lock last.
 */
#include "shell/single_instance/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/log.h"

namespace kelvara {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMagic = "kelvara-handover-1";
constexpr std::string_view kAck = "ok\n";

std::string os_error() { return std::strerror(errno); }

// Closes a descriptor when it leaves scope.
struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    // Hands ownership to the caller: the destructor then sees -1 and closes nothing.
    int release() { return std::exchange(fd, -1); }
};

Result<sockaddr_un> socket_address(const fs::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string text = path.string();
    // Equal size is refused too, because the terminating NUL needs a place in sun_path.
    if (text.size() >= sizeof addr.sun_path)
        return unexpected("the single-instance socket path is too long: " + text);
    std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
    return addr;
}

void set_timeouts(int fd, std::chrono::milliseconds timeout) {
    timeval tv{};
    // Split because tv_usec must stay below one million: 2500 ms gives 2 s and 500000 us. A
    // timeout of zero would mean waiting without limit.
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into EPIPE instead of a SIGPIPE that could end the process; `hand_over` reads that
        // errno.
        const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads until the peer ends its side; none on error, timeout or past `limit`.
std::optional<std::string> read_all(int fd, std::size_t limit) {
    std::string data;
    char buffer[4096];
    while (true) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return data;
        data.append(buffer, static_cast<std::size_t>(n));
        // Exactly `limit` bytes still pass. The check follows the append, so the text can exceed
        // the limit by at most one buffer before it is dropped.
        if (data.size() > limit) return std::nullopt;
    }
}

}  // namespace

// For cwd "/tmp" and args {"app", "x"} the bytes after the magic and its NUL are "/tmp", NUL,
// "app", NUL, "x", NUL.
std::string encode_hand_over(const HandOver& message) {
    std::string out(kMagic);
    out.push_back('\0');
    out += message.cwd;
    out.push_back('\0');
    for (const auto& arg : message.args) {
        out += arg;
        out.push_back('\0');
    }
    return out;
}

std::optional<HandOver> decode_hand_over(std::string_view bytes) {
    if (bytes.size() <= kMagic.size() || bytes.substr(0, kMagic.size()) != kMagic || bytes[kMagic.size()] != '\0')
        return std::nullopt;
    bytes.remove_prefix(kMagic.size() + 1);
    // The loop and the use of fields.front() below depend on this: with a final NUL, every find
    // succeeds and there is at least one field. An empty working directory and an empty argument
    // list are both valid.
    if (bytes.empty() || bytes.back() != '\0') return std::nullopt;
    std::vector<std::string> fields;
    while (!bytes.empty()) {
        const std::size_t nul = bytes.find('\0');
        fields.emplace_back(bytes.substr(0, nul));
        bytes.remove_prefix(nul + 1);
    }
    HandOver message;
    message.cwd = std::move(fields.front());
    message.args.assign(std::make_move_iterator(fields.begin() + 1), std::make_move_iterator(fields.end()));
    return message;
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(const fs::path& dir, Receiver receiver,
                                                                SingleInstanceOptions options) {
    const fs::path lock_path = dir / "instance.lock";
    Fd lock(open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.fd < 0) return unexpected("cannot open " + lock_path.string() + ": " + os_error());
    // LOCK_NB makes a held lock fail at once with EWOULDBLOCK, which is reported as a null pointer
    // and not as an error.
    if (flock(lock.fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return std::unique_ptr<SingleInstance>();
        return unexpected("cannot lock " + lock_path.string() + ": " + os_error());
    }

    std::unique_ptr<SingleInstance> self(new SingleInstance());
    self->receiver_ = std::move(receiver);
    self->options_ = options;
    self->accepted_uid_ = options.accepted_uid.value_or(geteuid());
    self->socket_path_ = dir / "instance.sock";
    auto addr = socket_address(self->socket_path_);
    if (!addr) return forward_error(addr);

    // We hold the lock: whatever socket file is there belongs to a copy that is gone.
    if (unlink(self->socket_path_.c_str()) != 0 && errno != ENOENT)
        return unexpected("cannot remove the stale socket " + self->socket_path_.string() + ": " + os_error());

    Fd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.fd < 0) return unexpected("cannot create the single-instance socket: " + os_error());
    // From here until listen succeeds a connect is refused with ECONNREFUSED, which `hand_over`
    // retries.
    if (bind(listener.fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
        return unexpected("cannot bind " + self->socket_path_.string() + ": " + os_error());
    // The folder is private already; the socket itself is too.
    chmod(self->socket_path_.c_str(), 0600);
    if (listen(listener.fd, 8) != 0) return unexpected("cannot listen on the single-instance socket: " + os_error());

    int stop_pipe[2];
    if (pipe2(stop_pipe, O_CLOEXEC) != 0) return unexpected("cannot create a pipe: " + os_error());
    self->stop_read_fd_ = stop_pipe[0];
    self->stop_write_fd_ = stop_pipe[1];
    // Ownership moves only after the last step that returns an error; until then the Fd guards
    // close both descriptors on an early return.
    self->lock_fd_ = lock.release();
    self->listen_fd_ = listener.release();
    // Started last, since the loop reads the descriptors set above. The raw pointer stays valid
    // because the destructor joins the thread.
    self->thread_ = std::thread([s = self.get()] { s->listen_loop(); });
    return self;
}

void SingleInstance::listen_loop() {
    while (true) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_read_fd_, POLLIN, 0}};
        const int n = poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        // The stop pipe is looked at before the listener, so a connection still waiting when
        // `stop` is called is not served.
        if (n < 0 || fds[1].revents != 0) return;
        if (fds[0].revents & POLLIN) {
            Fd conn(accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC));
            // Connections are served one after another on this thread, so the receiver never runs
            // twice at once for one instance.
            if (conn.fd >= 0) serve(conn.fd);
        }
    }
}

void SingleInstance::serve(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != accepted_uid_) {
        log_record(LogLevel::Warn, "desktop_lib", "refused a second-instance hand-over from another user");
        return;
    }
    set_timeouts(fd, options_.io_timeout);
    const auto data = read_all(fd, options_.max_bytes);
    if (!data) {
        log_record(LogLevel::Warn, "desktop_lib", "refused a second-instance hand-over: unreadable or too large");
        return;
    }
    auto message = decode_hand_over(*data);
    if (!message) {
        log_record(LogLevel::Warn, "desktop_lib", "refused a second-instance hand-over: malformed");
        return;
    }
    if (receiver_) receiver_(std::move(*message));
    // Sent after the receiver returns, while the sender waits at most its io_timeout; a receiver
    // that takes longer makes the sender report failure although the message was handled.
    write_all(fd, kAck);
}

// A second call finds no joinable thread and only -1 descriptors, so it does nothing. It must not
// be called from the receiver, as the listener thread would then join itself.
void SingleInstance::stop() {
    if (thread_.joinable()) {
        const char byte = 1;
        while (write(stop_write_fd_, &byte, 1) < 0 && errno == EINTR) {
        }
        // Joined before any descriptor is closed, because the thread still polls them.
        thread_.join();
    }
    if (listen_fd_ >= 0) {
        close(listen_fd_);
        listen_fd_ = -1;
        // Still under the lock, so this cannot remove a newer copy's socket.
        unlink(socket_path_.c_str());
    }
    // The lock is last in this list and so is released after everything else.
    for (int* fd : {&stop_read_fd_, &stop_write_fd_, &lock_fd_}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

SingleInstance::~SingleInstance() { stop(); }

Result<void> hand_over(const fs::path& dir, const HandOver& message, const SingleInstanceOptions& options) {
    const std::string payload = encode_hand_over(message);
    if (payload.size() > options.max_bytes)
        return unexpected("the arguments are too long to hand to the running copy (" + std::to_string(payload.size()) +
                          " bytes, at most " + std::to_string(options.max_bytes) + ")");
    const fs::path socket_path = dir / "instance.sock";
    auto addr = socket_address(socket_path);
    if (!addr) return forward_error(addr);

    // A steady clock, so a change of the system time neither shortens nor stretches the wait.
    const auto deadline = std::chrono::steady_clock::now() + options.connect_wait;
    int fd = -1;
    while (true) {
        // Each attempt takes a fresh socket, since the state of one after a failed connect is not
        // portable.
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return unexpected("cannot create a socket: " + os_error());
        if (connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) break;
        // Saved because close may overwrite errno; it is put back below for os_error.
        const int err = errno;
        close(fd);
        if (err == EINTR) continue;
        // The running copy may hold the lock but not listen yet: it is starting.
        if ((err != ENOENT && err != ECONNREFUSED) || std::chrono::steady_clock::now() >= deadline) {
            errno = err;
            return unexpected("cannot reach the running copy: " + os_error());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Fd conn(fd);
    set_timeouts(conn.fd, options.io_timeout);
    if (!write_all(conn.fd, payload)) {
        // The running copy checks the sender before reading and closes on a
        // refusal, so a write that meets the closed end is a refusal too.
        if (errno == EPIPE || errno == ECONNRESET) return unexpected("the running copy did not accept the hand-over");
        return unexpected("cannot hand the arguments to the running copy: " + os_error());
    }
    // The receiving side reads until end of stream, so without this it would wait until its
    // timeout and drop the message.
    shutdown(conn.fd, SHUT_WR);
    // A refusal closes the connection unanswered, which reads as an empty string and so differs
    // from kAck.
    const auto answer = read_all(conn.fd, kAck.size());
    if (!answer || *answer != kAck) return unexpected("the running copy did not accept the hand-over");
    return {};
}

}  // namespace kelvara
