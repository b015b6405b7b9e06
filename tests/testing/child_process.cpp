/*
 * Starts, watches and ends child programs for the tests by way of posix_spawnp. A ChildProcess
 * goes from no child, through running, to finished once status_ is set; the status is collected
 * with waitpid and then kept, and pid_ is not signalled after that. Starting again first ends the
 * previous child. The free functions prepare an environment, search PATH, and wrap a single run
 * for its success or its output.
 */
#include "testing/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "testing/wait.h"

extern char** environ;

namespace kelvara::testing {

namespace {

// Follows the shell's convention: exit code 3 stays 3, and death by SIGKILL, signal 9, gives 137.
int exit_status_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// The pointers lead into texts, which must outlive them and stay unchanged. The closing null marks
// the end of the array for the spawn call.
std::vector<char*> pointers_to(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (auto& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

Environment inherited_environment(const Environment& set, const std::vector<std::string>& unset) {
    Environment env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::size_t equals = entry.find('=');
        if (equals == std::string::npos) continue;
        // Splits at the first equals sign, so "A=b=c" gives the name A and the value "b=c".
        std::string name = entry.substr(0, equals);
        if (std::find(unset.begin(), unset.end(), name) != unset.end()) continue;
        env.emplace(std::move(name), entry.substr(equals + 1));
    }
    // Applied last, so a name given in both set and unset ends up set.
    for (const auto& [name, value] : set) env[name] = value;
    return env;
}

bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return false;
    const std::string all = path;
    std::size_t start = 0;
    // With <=, an empty entry at the end is looked at too: for "a:" the last pass has start 2,
    // equal to the size, and tries the program relative to the current directory.
    while (start <= all.size()) {
        std::size_t end = all.find(':', start);
        if (end == std::string::npos) end = all.size();
        const std::filesystem::path candidate = std::filesystem::path(all.substr(start, end - start)) / program;
        if (access(candidate.c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

bool ChildProcess::start(const std::vector<std::string>& argv, const Launch& launch) {
    // Ends and reaps a child that is still running before its pid is overwritten. argv has to name
    // a program, or argp[0] below is null.
    kill_now();
    std::vector<std::string> env_text;
    for (const auto& [name, value] : launch.env) env_text.push_back(name + "=" + value);
    std::vector<char*> envp = pointers_to(env_text);
    std::vector<std::string> args = argv;
    std::vector<char*> argp = pointers_to(args);

    const auto handed_over = [&](int child_fd) {
        return std::any_of(launch.fds.begin(), launch.fds.end(), [&](const auto& fd) { return fd.second == child_fd; });
    };
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!handed_over(0)) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const std::pair<int, const std::filesystem::path*> streams[] = {{1, &launch.out}, {2, &launch.err}};
    for (const auto& [child_fd, path] : streams) {
        // A descriptor handed over by the caller wins over a file, and an empty path leaves the
        // stream as inherited. O_APPEND keeps the output of earlier runs.
        if (!handed_over(child_fd) && !path->empty())
            posix_spawn_file_actions_addopen(&actions, child_fd, path->c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    }
    for (const auto& [here, there] : launch.fds) posix_spawn_file_actions_adddup2(&actions, here, there);
    // Actions run in the order added, so relative output paths are opened from the parent's
    // directory, before the change.
    if (!launch.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, launch.cwd.c_str());
    const int rc = posix_spawnp(&pid_, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // After a failed spawn the content of pid_ is unspecified.
    if (rc != 0) pid_ = -1;
    status_.reset();
    return pid_ > 0;
}

bool ChildProcess::start(const std::vector<std::string>& argv, const Environment& env, const std::filesystem::path& out,
                         const std::filesystem::path& err, int stdin_fd) {
    Launch launch;
    launch.env = env;
    launch.out = out;
    launch.err = err;
    if (stdin_fd >= 0) launch.fds.emplace_back(stdin_fd, 0);
    return start(argv, launch);
}

bool ChildProcess::running() {
    poll_exit();
    return pid_ > 0 && !status_;
}

void ChildProcess::signal(int signo) const {
    // Once a child is reaped the system may give its pid to another process, so no signal is sent
    // then.
    if (pid_ > 0 && !status_) ::kill(pid_, signo);
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return std::nullopt;
    // A timeout gives an empty result and leaves the child running.
    wait_until([this] { return poll_exit(); }, timeout);
    return status_;
}

void ChildProcess::terminate() { end_with(SIGTERM); }

void ChildProcess::kill_now() { end_with(SIGKILL); }

void ChildProcess::end_with(int signo) {
    if (pid_ <= 0 || status_) return;
    ::kill(pid_, signo);
    int status = 0;
    pid_t reaped = -1;
    // Waits without a limit, so after SIGTERM this lasts until the child really ends. A child that
    // handles the signal and exits with 0 is recorded as 0.
    do {
        reaped = waitpid(pid_, &status, 0);
    } while (reaped < 0 && errno == EINTR);
    status_ = reaped == pid_ ? exit_status_of(status) : 128 + signo;
}

bool ChildProcess::poll_exit() {
    if (status_) return true;
    if (pid_ <= 0) return false;
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child still runs.
    if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
    status_ = exit_status_of(status);
    return true;
}

bool run_program(const std::vector<std::string>& argv, const Environment& env, std::chrono::milliseconds timeout) {
    ChildProcess child;
    Launch launch;
    launch.env = env;
    // A timeout yields an empty optional, which does not equal 0 and so counts as failure.
    return child.start(argv, launch) && child.wait_exit(timeout) == 0;
}

std::string output_of(const std::vector<std::string>& argv, const Environment& env) {
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the child, except for the copy made as its
    // descriptor 1.
    if (pipe2(fds, O_CLOEXEC) != 0) return {};
    ChildProcess child;
    Launch launch;
    launch.env = env;
    launch.fds.emplace_back(fds[1], 1);
    const bool started = child.start(argv, launch);
    // As long as the parent held the write end open, the read loop would never see the end of the
    // output.
    close(fds[1]);
    std::string out;
    if (started) {
        char buffer[256];
        ssize_t n = 0;
        // Reads before waiting for the exit, because a child that fills the pipe blocks until
        // someone empties it.
        while ((n = read(fds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
            if (n > 0) out.append(buffer, static_cast<std::size_t>(n));
        }
        (void)child.wait_exit();
    }
    close(fds[0]);
    return out;
}

}  // namespace kelvara::testing
