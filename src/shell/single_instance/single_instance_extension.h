#pragma once
// The single-instance extension, first of the extensions the program registers.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/core/extension.h"
#include "shell/single_instance/single_instance.h"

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
    bool decides_instance() const override { return true; }
    void shut_down(App& app) override;

private:
    Callback callback_;
    SingleInstanceOptions options_;
    std::unique_ptr<SingleInstance> instance_;
};

}  // namespace kelvara
