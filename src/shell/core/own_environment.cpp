/*
 * Keeps the original value of each variable the program changes, so that the environment for
 * started programs can be rebuilt from the live one. The setter records before it writes; the
 * reader skips every recorded name in `environ` and then adds the old values back. Both work under
 * the mutex of one shared record.
 */
#include "shell/core/own_environment.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace kelvara {

namespace {

struct OwnChanges {
    std::mutex mutex;
    // Each changed variable's value before the program's first change.
    std::map<std::string, std::optional<std::string>, std::less<>> before;
};

OwnChanges& own_changes() {
    static OwnChanges changes;
    return changes;
}

}  // namespace

void set_own_environment_variable(const std::string& name, const std::string& value) {
    auto& changes = own_changes();
    std::lock_guard lock(changes.mutex);
    // Only the first change is recorded: with A=1 set to 2 and later to 3, started programs still
    // get A=1. The old text is copied before setenv, which may invalidate the pointer from getenv.
    if (!changes.before.contains(name)) {
        const char* old = std::getenv(name.c_str());  // NOLINT(concurrency-mt-unsafe): no other thread runs yet
        changes.before.emplace(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    setenv(name.c_str(), value.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
}

std::vector<std::string> environment_for_started_programs() {
    auto& changes = own_changes();
    std::lock_guard lock(changes.mutex);
    std::vector<std::string> out;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        if (!changes.before.contains(name)) out.emplace_back(text);
    }
    for (const auto& [name, old] : changes.before)
        if (old) out.push_back(name + "=" + *old);
    return out;
}

}  // namespace kelvara
