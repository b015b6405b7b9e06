#include "testing/fake_host.h"

#include <exception>

namespace kelvara::testing {

namespace {

std::optional<std::string> entry(std::mutex& mutex, const FakeHost::Entries& entries, const std::string& key) {
    std::lock_guard lock(mutex);
    const auto it = entries.find(key);
    if (it == entries.end()) return std::nullopt;
    return it->second;
}

}  // namespace

FakeHost::FakeHost(Entries env, Entries files, std::optional<std::string> system_zone) {
    state_->env = std::move(env);
    state_->files = std::move(files);
    state_->system_zone = std::move(system_zone);
}

void FakeHost::set_env(Entries env) {
    std::lock_guard lock(state_->mutex);
    state_->env = std::move(env);
}

void FakeHost::set_env(const std::string& name, std::string value) {
    std::lock_guard lock(state_->mutex);
    state_->env[name] = std::move(value);
}

void FakeHost::set_system_zone(std::optional<std::string> zone) {
    std::lock_guard lock(state_->mutex);
    state_->system_zone = std::move(zone);
}

HostSources FakeHost::sources() const {
    return HostSources{
        [state = state_](const std::string& name) { return entry(state->mutex, state->env, name); },
        [state = state_](const std::filesystem::path& path) { return entry(state->mutex, state->files, path.string()); },
        [](const std::string& name) {
            try {
                return date::locate_zone(name) != nullptr;
            } catch (const std::exception&) {
                return false;
            }
        },
        [state = state_] {
            std::lock_guard lock(state->mutex);
            return state->system_zone;
        },
    };
}

}  // namespace kelvara::testing
