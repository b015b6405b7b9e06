#pragma once
// The self-update extension: checks the configured update feed for a newer
// version, downloads it, verifies its signature against the update key of
// this build (update_signature.h) and puts it in place of the program.
//
// The feed is one JSON document that the dashboard serves:
//
//   {"version": "0.6.0", "notes": text, "pub_date": RFC 3339,
//    "platforms": {"linux-x86_64": {"url": https address of the new program,
//                                   "signature": base64 of its signature file}, …}}
//
// On Linux the update is the program's executable itself. Its signature's
// trusted comment must name the offered version ("version:0.6.0" among its
// fields, update_signature.h); an update whose signature names none, or
// another, is refused before it is downloaded.
//
// Commands (rid: the handle of one offered update; onEvent: the number of the
// page's channel for download events, optional):
//   "plugin:updater|check" {} -> null when the feed offers no newer version for
//       this platform, else {"rid", "currentVersion", "version", "date", "body"};
//       the handles of the newest few offers are kept
//   "plugin:updater|download_and_install" {"rid", "onEvent"} -> null once the
//       verified update has replaced the program (the page then restarts it)
//   "plugin:updater|download" {"rid", "onEvent"} -> null once the update is
//       downloaded and verified; it is kept for "install" until shut-down
//   "plugin:updater|install" {"rid"} -> null once the update kept by
//       "download" has replaced the program
// Failures reject with a sentence the page shows after "Update failed: ".
//
// Download events, emitted as the event kDownloadEvent with the payload
//   {"channel": onEvent, "event": "Started", "data": {"contentLength": bytes}}
//       ("contentLength" absent when the server does not say)
//   {"channel": onEvent, "event": "Progress", "data": {"chunkLength": bytes}}
//       (pieces of at most a few hundred KiB; their sum is the file's size)
//   {"channel": onEvent, "event": "Finished", "data": {}}
// in that order, Finished once the whole file is there, before it is verified.
//
// Transfers run on a worker thread over https only (the configuration sets no
// insecure transport), following at most 5 redirects to https addresses. The
// feed has a 30 s limit and a 1 MiB limit on the document; a download has a
// size cap and fails when no byte arrives for `stall_seconds`. The download is
// written to a temporary file beside the program while it is hashed, is never
// executable before it is verified, and is renamed over the program only
// then; every failure and the shut-down remove the temporary file. One
// download or install runs at a time.
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/core/app.h"
#include "shell/core/extension.h"

namespace kelvara {

class TaskPool;

struct UpdaterOptions {
    // The schemes the feed may be fetched over; tests add "http" for a loopback server.
    std::vector<std::string> schemes = {"https"};
    // The platform key of this build in the feed's "platforms".
    std::string platform = "linux-x86_64";
    // The file an update replaces; none: the running program (/proc/self/exe),
    // as found when the extension starts.
    std::optional<std::filesystem::path> install_target;
    std::uint64_t max_download_bytes = std::uint64_t{512} * 1024 * 1024;
    long stall_seconds = 60;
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

    static constexpr std::string_view kDownloadEvent = "updater://download";
    static constexpr std::string_view kUnknownUpdate = "no update with this handle is known: check for updates again";
    static constexpr std::size_t kKeptOffers = 8;

    struct Offer;

private:
    enum class Step { Download, DownloadAndInstall, Install };
    void check(App& app, CommandCall& call);
    void transfer(App& app, CommandCall& call, Step step);
    Result<void> run_step(App& app, Offer& offer, std::optional<std::uint64_t> channel, Step step,
                          const std::atomic<bool>& stop);
    void remember(std::shared_ptr<Offer> offer);
    std::shared_ptr<Offer> find(std::uint64_t rid);
    void forget_all();

    UpdaterOptions options_;
    std::unique_ptr<TaskPool> pool_;
    std::atomic<std::uint64_t> next_rid_{1};
    std::filesystem::path target_;
    std::string target_error_;

    std::mutex mutex_;
    std::deque<std::shared_ptr<Offer>> offers_;  // newest last
    bool busy_ = false;                          // a download or install runs
};

}  // namespace kelvara
