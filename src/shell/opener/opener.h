#pragma once
// The opener: shows a folder in the file manager and opens a URL in the
// default browser, through xdg-open. The argument goes to the program as one
// entry of its argument list (never through a shell), and the child is not
// left behind as a zombie.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "shell/core/extension.h"
#include "support/result.h"

namespace kelvara {

class Opener {
public:
    virtual ~Opener() = default;
    // Only an absolute URL (it starts with its scheme) is opened.
    virtual Result<void> open_url(std::string_view url) = 0;
    // The folder must exist; a missing one is an error.
    virtual Result<void> reveal_folder(const std::filesystem::path& folder) = 0;
};

class XdgOpener : public Opener {
public:
    explicit XdgOpener(std::string program = "xdg-open") : program_(std::move(program)) {}
    Result<void> open_url(std::string_view url) override;
    Result<void> reveal_folder(const std::filesystem::path& folder) override;

private:
    std::string program_;
};

// The page's command "plugin:opener|open_url" {"url": text}: opens the URL in
// the default browser when the window's opener scope allows it (config/
// permissions.h); anything else is refused with an error and opens nothing.
// The desktop back end sends links that the page opens in a new window, or
// that are clicked with Ctrl or Shift held, through `open_granted_url`.
class OpenerExtension : public Extension {
public:
    explicit OpenerExtension(std::shared_ptr<Opener> opener = std::make_shared<XdgOpener>())
        : opener_(std::move(opener)) {}
    std::string_view name() const override { return "opener"; }
    Result<StartDecision> initialize(App&) override { return StartDecision::go_on(); }
    bool handle_command(App& app, CommandCall& call) override;
    Opener& opener() { return *opener_; }

    // Opens `url` when the opener scope of the application's window allows it.
    Result<void> open_granted_url(const App& app, std::string_view url);

private:
    // plugin:opener|open_url, with the default browser only.
    Result<void> open_url_command(const App& app, const CommandCall& call);

    std::shared_ptr<Opener> opener_;
};

}  // namespace kelvara
