#include "shell/autostart/autostart.h"

#include <fstream>

#include "shell/core/app.h"
#include "shell/core/desktop_entry.h"

namespace kelvara {

namespace fs = std::filesystem;

Result<fs::path> AutostartExtension::entry_path() const {
    auto config = xdg_base_dir(options_.env, "XDG_CONFIG_HOME", ".config", "configuration directory");
    if (!config) return forward_error(config);
    return *config / "autostart" / options_.file_name;
}

Result<void> AutostartExtension::enable(const App& app) {
    auto path = entry_path();
    if (!path) return forward_error(path);
    auto exec = program_exec_value(options_.program, launch_args_);
    if (!exec) return forward_error(exec);
    const std::string& name = app.context().config.product_name;
    std::string entry = "[Desktop Entry]\n"
                        "Type=Application\n"
                        "Name=" + name + "\n"
                        "Exec=" + *exec + "\n"
                        "Terminal=false\n"
                        "X-GNOME-Autostart-enabled=true\n";
    return write_file_atomically(*path, entry);
}

Result<void> AutostartExtension::disable() {
    auto path = entry_path();
    if (!path) return forward_error(path);
    std::error_code ec;
    fs::remove(*path, ec);
    if (ec) return unexpected("cannot remove " + path->string() + ": " + ec.message());
    return {};
}

Result<bool> AutostartExtension::is_enabled() const {
    auto path = entry_path();
    if (!path) return forward_error(path);
    std::ifstream in(*path);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
    }
    return true;
}

bool AutostartExtension::handle_command(App& app, CommandCall& call) {
    constexpr std::string_view kPrefix = "plugin:autostart|";
    if (!call.command.starts_with(kPrefix)) return false;
    const std::string_view operation = std::string_view(call.command).substr(kPrefix.size());
    Result<void> done;
    if (operation == "enable") {
        done = enable(app);
    } else if (operation == "disable") {
        done = disable();
    } else if (operation == "is_enabled") {
        auto enabled = is_enabled();
        if (enabled) call.reply.resolve(*enabled);
        else call.reply.reject(enabled.error());
        return true;
    } else {
        return false;
    }
    if (done) call.reply.resolve(nullptr);
    else call.reply.reject(done.error());
    return true;
}

}  // namespace kelvara
