/*
 * Flushes stdio, then replaces the process image or quits with `status`; a failed execv falls
 * through to the quick exit.
 */
#include "shell/process_end.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace kelvara {

void end_process(int status, const std::optional<std::vector<std::string>>& restart_args) {
    // execv would discard unwritten stdio buffers.
    std::fflush(nullptr);
    if (restart_args && !restart_args->empty()) {
        std::vector<char*> argv;
        for (const auto& a : *restart_args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv("/proc/self/exe", argv.data());
        std::perror("kelvara-time: restart failed");
    }
    std::quick_exit(status);
}

}  // namespace kelvara
