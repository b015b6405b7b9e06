/*
 * Ends the process, or replaces it with a fresh copy when restart arguments are given. A restart
 * takes its file from restart_program_file and its environment from
 * environment_for_started_programs; if execve fails, control falls through to the normal exit.
 */
#include "shell/core/process_end.h"

#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "shell/core/own_environment.h"

namespace kelvara {

namespace {

constexpr const char* kRunningFile = "/proc/self/exe";

std::optional<std::string> read_exe_link() {
    char buffer[PATH_MAX];
    const ssize_t n = readlink(kRunningFile, buffer, sizeof buffer);
    // readlink writes no terminator and cuts a long target silently, so a completely filled buffer
    // counts as unreadable.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
}

}  // namespace

std::string restart_program_file(std::optional<std::string_view> exe_link_target) {
    if (!exe_link_target || exe_link_target->empty() || exe_link_target->front() != '/') return kRunningFile;
    std::string_view path = *exe_link_target;
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
    std::string file(path);
    if (access(file.c_str(), X_OK) != 0) return kRunningFile;
    return file;
}

void end_process(int status, const std::optional<std::vector<std::string>>& restart_args) {
    // Must come before execve, which discards whatever the stream buffers still hold.
    std::fflush(nullptr);
    if (restart_args && !restart_args->empty()) {
        std::vector<char*> argv;
        for (const auto& a : *restart_args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // The user's environment, so that the new copy makes its own
        // settings for its libraries again (own_environment.h).
        std::vector<std::string> env = environment_for_started_programs();
        std::vector<char*> envp;
        // The pointers lead into the strings of `env`, which must stay unchanged until execve. The
        // same holds for argv and restart_args.
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        const std::string file = restart_program_file(read_exe_link());
        execve(file.c_str(), argv.data(), envp.data());
        // Reached only when execve failed, since it does not return on success. The process then
        // ends with `status`.
        std::perror("kelvara-time: restart failed");
    }
    std::quick_exit(status);
}

}  // namespace kelvara
