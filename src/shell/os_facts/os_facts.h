#pragma once
// The OS-facts extension: what the page may ask about the system it runs on.
// Every answer is a JSON value; none of the commands takes arguments.
//
//   "plugin:os|arch"           the processor architecture of this build ("x86_64", "aarch64")
//   "plugin:os|exe_extension"  the extension of program files ("" here)
//   "plugin:os|family"         "unix"
//   "plugin:os|locale"         the user's language as a BCP-47 tag ("en-US"), or null
//   "plugin:os|os_type"        "linux"
//   "plugin:os|platform"       "linux"
//   "plugin:os|version"        the OS version, the same text the device facts carry
//   "plugin:os|hostname"       the computer's name, or null
//
// The facts come from the platform's host facts (platform/host_facts.h), the
// same ones the device record uses, so the two never tell different stories.
#include <string_view>
#include <utility>

#include "platform/host_facts.h"
#include "shell/core/extension.h"

namespace kelvara {

class OsFactsExtension : public Extension {
public:
    explicit OsFactsExtension(HostSources host = system_host_sources()) : host_(std::move(host)) {}
    std::string_view name() const override { return "os"; }
    Result<StartDecision> initialize(App&) override { return StartDecision::go_on(); }
    bool handle_command(App& app, CommandCall& call) override;

private:
    HostSources host_;
};

}  // namespace kelvara
