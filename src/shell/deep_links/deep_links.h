#pragma once
// The deep-link extension. The program registers the shell's extensions in this
// order: 1 single instance (single_instance/), 2 deep links, 3 OS facts,
// 4 opener, 5 notifications, 6 web requests, 7 logging, 8 self-update,
// 9 process, 10 start at login, 11 global shortcut, each in its own folder.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/core/extension.h"

namespace kelvara {

// Links of the configured schemes. At the first launch a link counts only when
// it is the sole argument after the program path; a running copy hears of
// later links through `handle_cli_arguments`, which emits them as
// "deep-link://new-url" with a one-element JSON array of the link's text.
class DeepLinkExtension : public Extension {
public:
    static constexpr std::string_view kNewUrlEvent = "deep-link://new-url";

    // The configuration's schemes, read when the application is built (the
    // extension is registered before the configuration exists).
    DeepLinkExtension() = default;
    explicit DeepLinkExtension(std::vector<std::string> schemes)
        : schemes_(std::move(schemes)), schemes_from_config_(false) {}
    std::string_view name() const override { return "deep-link"; }
    Result<StartDecision> initialize(App& app) override;

    // The links this process was started with (or last received); none when
    // there are none.
    Result<std::optional<std::vector<std::string>>> get_current() const;

    // A second copy's arguments. When exactly one follows the program path and
    // it is a URL of a configured scheme, it becomes the current link and is
    // emitted at once: the native listeners run before this returns.
    void handle_cli_arguments(App& app, const std::vector<std::string>& args);

    bool is_accepted_link(std::string_view text) const;

private:
    std::vector<std::string> schemes_;
    bool schemes_from_config_ = true;
    mutable std::mutex mutex_;
    std::optional<std::vector<std::string>> current_;
};

}  // namespace kelvara
