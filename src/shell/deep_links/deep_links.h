#pragma once
// Extension modules of the shell that both back ends share. The program
// registers them in this order (the gaps are modules declared in headers of
// their own): 1 single instance, 2 deep links, 3 OS facts (os_facts.h),
// 4 opener (opener.h), 5 notifications, 6 web requests, 7 logging (logging.h),
// 8 self-update, 9 process (process_extension.h), 10 start at login,
// 11 global shortcut.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/accelerator.h"
#include "shell/shell.h"
#include "shell/single_instance.h"

namespace kelvara {

// Makes this copy the only one. In a second copy, `initialize` hands the
// arguments and working directory to the running copy and ends this copy with
// status 0 (before any window, shortcut or bridge exists). In the running
// copy, every accepted hand-over reaches the callback on the main thread.
class SingleInstanceExtension : public Extension {
public:
    using Callback = std::function<void(App&, std::vector<std::string> args, std::string cwd)>;
    explicit SingleInstanceExtension(Callback on_second_instance, SingleInstanceOptions options = {})
        : callback_(std::move(on_second_instance)), options_(options) {}

    std::string_view name() const override { return "single-instance"; }
    Result<StartDecision> initialize(App& app) override;
    void shut_down(App& app) override;

private:
    Callback callback_;
    SingleInstanceOptions options_;
    std::unique_ptr<SingleInstance> instance_;
};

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

// Registers its shortcuts with the system while the application is built; a
// refusal (another program holds the combination) fails the build.
class GlobalShortcutExtension : public Extension {
public:
    GlobalShortcutExtension(std::vector<Accelerator> shortcuts, ShortcutHandler handler)
        : shortcuts_(std::move(shortcuts)), handler_(std::move(handler)) {}
    std::string_view name() const override { return "global-shortcut"; }
    Result<StartDecision> initialize(App& app) override;
    void shut_down(App& app) override;
    Result<void> unregister_all(App& app);

private:
    std::vector<Accelerator> shortcuts_;
    ShortcutHandler handler_;
};

}  // namespace kelvara
