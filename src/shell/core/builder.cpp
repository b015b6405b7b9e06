/*
 * Gathers an application's parts setter by setter, chooses a back end's factory and hands it the
 * parts. The setters fill parts_ and return the builder, so calls chain; build then moves the
 * whole set into factory_, which makes the App. The desktop factory sits in a process-wide slot
 * behind a mutex, filled by registration and copied out by make_app_builder, while the headless
 * factory is a lambda made on the spot. The environment that decided the choice also becomes the
 * builder's starting environment.
 */
#include "shell/core/builder.h"

#include "support/files.h"

#include <cstdio>
#include <mutex>

#include "shell/headless/headless_app.h"

namespace kelvara {

AppBuilder::AppBuilder(Factory factory) : factory_(std::move(factory)) { parts_.env = process_env(); }

AppBuilder& AppBuilder::add_extension(std::shared_ptr<Extension> extension) {
    parts_.extensions.push_back(std::move(extension));
    return *this;
}
AppBuilder& AppBuilder::setup(SetupHook hook) {
    parts_.setup = std::move(hook);
    return *this;
}
AppBuilder& AppBuilder::on_window_event(WindowEventHandler handler) {
    parts_.window_event_handlers.push_back(std::move(handler));
    return *this;
}
AppBuilder& AppBuilder::invoke_handler(InvokeHandler handler) {
    parts_.invoke_handler = std::move(handler);
    return *this;
}
AppBuilder& AppBuilder::command_body_limit(CommandBodyLimit limit) {
    parts_.command_body_limit = std::move(limit);
    return *this;
}
AppBuilder& AppBuilder::args(std::vector<std::string> args) {
    parts_.args = std::move(args);
    return *this;
}
AppBuilder& AppBuilder::env(EnvLookup env) {
    parts_.env = std::move(env);
    return *this;
}
AppBuilder& AppBuilder::handle_exit_signals(bool on) {
    parts_.handle_exit_signals = on;
    return *this;
}

Result<BuiltApp> AppBuilder::build(AppContext context) {
    AppParts parts = std::move(parts_);
    // Back to the defaults, so a second build does not inherit extensions or handlers from the
    // first; factory_ is the one thing that stays.
    parts_ = AppParts{};
    parts_.env = process_env();
    parts.context = std::move(context);
    // An empty list counts as not given, so a caller cannot ask for an App without arguments this
    // way.
    if (parts.args.empty()) parts.args = process_args();
    return factory_(std::move(parts));
}

namespace {

// Function-local, so that a registration from another file's static
// initialiser finds it constructed whatever the order of initialisation.
std::mutex& desktop_mutex() {
    static std::mutex mutex;
    return mutex;
}
AppBuilder::Factory& desktop_factory() {
    static AppBuilder::Factory factory;
    return factory;
}

bool has_display(const EnvLookup& env) {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const auto value = env(name);
        if (value && !value->empty()) return true;
    }
    return false;
}

}  // namespace

bool register_desktop_back_end(AppBuilder::Factory factory) {
    std::lock_guard lock(desktop_mutex());
    // The first factory holds. An empty one is refused as well, so a filled slot can always be
    // called.
    if (desktop_factory() || !factory) return false;
    desktop_factory() = std::move(factory);
    return true;
}

Result<std::unique_ptr<AppBuilder>> make_app_builder(const EnvLookup& env) {
    const auto choice = env("KELVARA_SHELL");
    AppBuilder::Factory desktop;
    {
        // Copied out under the lock, so that the rest of the choice does not hold up a
        // registration.
        std::lock_guard lock(desktop_mutex());
        desktop = desktop_factory();
    }
    const bool headless = choice && *choice == "headless";
    // A variable that is set but empty passes here and is treated as unset.
    if (choice && !choice->empty() && !headless) {
        if (*choice != "gtk") return unexpected("KELVARA_SHELL must be \"headless\" or \"gtk\", not \"" + *choice + "\"");
        if (!desktop) return unexpected("KELVARA_SHELL=gtk: the desktop shell is not part of this build");
    }
    // An explicit "gtk" skips the display test. With no choice made, a registered desktop factory
    // but no display falls through to the headless back end.
    if (desktop && !headless && ((choice && *choice == "gtk") || has_display(env))) {
        auto builder = std::make_unique<AppBuilder>(std::move(desktop));
        builder->env(env);
        return builder;
    }
    auto builder = std::make_unique<AppBuilder>(
        [](AppParts parts) -> Result<BuiltApp> {
            // Read when build runs, from the parts, so an env() call made after make_app_builder
            // still counts and a bad option surfaces as a build error.
            auto options = HeadlessOptions::from_env(parts.env);
            if (!options) return forward_error(options);
            return build_headless_app(std::move(parts), std::move(*options));
        });
    builder->env(env);
    return builder;
}

std::vector<std::string> process_args() {
    const std::string all = read_whole_file("/proc/self/cmdline");
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < all.size()) {
        // Each argument ends in a NUL, and empty ones are kept: "app", NUL, NUL, "-v", NUL gives
        // ends at 3, 4 and 7, hence "app", "" and "-v".
        std::size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        args.emplace_back(all.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

}  // namespace kelvara
