#pragma once
// Other programs started by a test: the real program, display servers, window
// managers, a D-Bus session, the test sync server, command-line tools.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/no_copy.h"

namespace kelvara::testing {

using Environment = std::map<std::string, std::string>;

// This process's environment with `set` put in (replacing what is there) and
// the names of `unset` taken out.
Environment inherited_environment(const Environment& set = {}, const std::vector<std::string>& unset = {});

// Whether `program` is an executable file in one of PATH's folders.
bool on_path(const std::string& program);

// How a child starts.
struct Launch {
    Environment env;                             // its whole environment
    std::filesystem::path out = "/dev/null";     // standard output, appended to; empty: this process's own
    std::filesystem::path err = "/dev/null";     // standard error, likewise
    std::vector<std::pair<int, int>> fds;        // {descriptor here, descriptor in the child}, handed over in
                                                 // place of the above (standard input is /dev/null otherwise)
    std::filesystem::path cwd;                   // empty: this process's
};

// A child process; killed (SIGKILL) and reaped when the object goes unless it
// has ended.
class ChildProcess : NoCopy {
public:
    ChildProcess() = default;
    ~ChildProcess() { kill_now(); }

    // `argv[0]` is looked up on PATH.
    bool start(const std::vector<std::string>& argv, const Launch& launch);
    // Output and error appended to the files `out` and `err`; `stdin_fd` (when
    // >= 0) becomes the child's standard input, else /dev/null.
    bool start(const std::vector<std::string>& argv, const Environment& env, const std::filesystem::path& out,
               const std::filesystem::path& err, int stdin_fd = -1);

    bool running();
    void signal(int signo) const;

    // The exit status once it ended; a death by a signal reads as 128 + the
    // signal. Nothing when it did not start or is still running at `timeout`.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(60));

    // Asks it to end (SIGTERM) and waits until it has.
    void terminate();
    void kill_now();

    pid_t pid() const { return pid_; }

private:
    bool poll_exit();
    void end_with(int signo);

    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Runs `argv` to its end (`timeout` at the most); true when it exited with status 0.
bool run_program(const std::vector<std::string>& argv, const Environment& env,
                 std::chrono::milliseconds timeout = std::chrono::seconds(60));

// The standard output of `argv` run to its end ("" when it cannot start).
std::string output_of(const std::vector<std::string>& argv, const Environment& env);

}  // namespace kelvara::testing
