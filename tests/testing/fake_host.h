#pragma once
// A computer described by its environment, its files and its time-zone
// setting, for the code that learns about the host through HostSources. The
// test may change it while the sources made from it are in use on another
// thread; they see the change at their next read.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/host_facts.h"

namespace kelvara::testing {

class FakeHost {
public:
    using Entries = std::map<std::string, std::string>;

    // `files` maps paths to their whole contents; zone names are checked
    // against the real zone database.
    explicit FakeHost(Entries env = {}, Entries files = {}, std::optional<std::string> system_zone = std::nullopt);

    void set_env(Entries env);
    void set_env(const std::string& name, std::string value);
    void set_system_zone(std::optional<std::string> zone);

    // Sources that read this host; they share its state, so they stay valid
    // after the object goes.
    HostSources sources() const;

private:
    struct State {
        std::mutex mutex;
        Entries env;
        Entries files;
        std::optional<std::string> system_zone;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace kelvara::testing
