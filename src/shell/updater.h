#pragma once
// The self-update extension: checks the configured update feed for a newer
// version. The feed is one JSON document (the format of Tauri's static update
// files, which the dashboard serves):
//
//   {"version": "0.6.0", "notes": text, "pub_date": RFC 3339,
//    "platforms": {"linux-x86_64": {"url": …, "signature": …}, …}}
//
// Commands:
//   "plugin:updater|check" {} -> null when the feed offers no newer version for
//       this platform, else {"rid", "currentVersion", "version", "date", "body"}
//   "plugin:updater|download_and_install", "…|download", "…|install" -> an
//       error: this build installs no updates (see the text).
//
// The feed is fetched on a worker thread over https only (the configuration
// sets no insecure transport), following at most 5 redirects to https
// addresses, with a 30 s limit and a 1 MiB limit on the document.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.h"

namespace kelvara {

class TaskPool;

struct UpdaterOptions {
    // The schemes the feed may be fetched over; tests add "http" for a loopback server.
    std::vector<std::string> schemes = {"https"};
    // The platform key of this build in the feed's "platforms".
    std::string platform = "linux-x86_64";
};

// A newer version than `current` ("1.2.3", an optional leading "v", a
// pre-release suffix ranking below the release); none when `offered` is not a
// version.
std::optional<bool> is_newer_version(std::string_view offered, const SemVer& current);

class UpdaterExtension : public Extension {
public:
    explicit UpdaterExtension(UpdaterOptions options = {});
    ~UpdaterExtension() override;
    std::string_view name() const override { return "updater"; }
    Result<StartDecision> initialize(App& app) override;
    void shut_down(App& app) override;
    bool handle_command(App& app, CommandCall& call) override;

    static constexpr std::string_view kNoInstall =
        "Installing updates is not supported by this build: download the new version from the dashboard";

private:
    UpdaterOptions options_;
    std::unique_ptr<TaskPool> pool_;
    std::atomic<std::uint64_t> next_rid_{1};
};

}  // namespace kelvara
