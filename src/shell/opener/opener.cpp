#include "shell/opener/opener.h"

#include <glib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "shell/core/app.h"
#include "shell/core/extension_args.h"
#include "shell/core/own_environment.h"
#include "shell/core/url.h"

namespace kelvara {

namespace {

// Starts the program without waiting for it. GLib's spawn without
// DO_NOT_REAP_CHILD goes through an intermediate child that it reaps itself,
// so the opened program is never our zombie; descriptors are not inherited.
// The program gets the user's environment, not the settings this program
// made for its own libraries (own_environment.h).
Result<void> spawn_detached(const std::vector<std::string>& argv) {
    std::vector<char*> cargv;
    cargv.reserve(argv.size() + 1);
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    std::vector<std::string> env = environment_for_started_programs();
    std::vector<char*> cenv;
    cenv.reserve(env.size() + 1);
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    GError* error = nullptr;
    const auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL);
    if (!g_spawn_async(nullptr, cargv.data(), cenv.data(), flags, nullptr, nullptr, nullptr, &error)) {
        std::string text = error ? error->message : "unknown error";
        if (error) g_error_free(error);
        return unexpected("cannot start " + argv.front() + ": " + text);
    }
    return {};
}

}  // namespace

Result<void> XdgOpener::open_url(std::string_view url) {
    const bool starts_with_letter = !url.empty() && ((url[0] >= 'a' && url[0] <= 'z') || (url[0] >= 'A' && url[0] <= 'Z'));
    if (!starts_with_letter || !url_scheme(url)) return unexpected("not an absolute URL: " + std::string(url));
    return spawn_detached({program_, std::string(url)});
}

Result<void> XdgOpener::reveal_folder(const std::filesystem::path& folder) {
    if (!folder.is_absolute()) return unexpected("not an absolute path: " + folder.string());
    struct stat st {};
    if (stat(folder.c_str(), &st) != 0) return unexpected("cannot show " + folder.string() + ": " + std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) return unexpected("cannot show " + folder.string() + ": not a folder");
    return spawn_detached({program_, folder.string()});
}

Result<void> OpenerExtension::open_granted_url(const App& app, std::string_view url) {
    if (!opener_url_granted(app.context().window_permissions, url))
        return unexpected("Not allowed to open this URL: it is not among the destinations the window may open");
    return opener_->open_url(url);
}

bool OpenerExtension::handle_command(App& app, CommandCall& call) {
    if (call.command != "plugin:opener|open_url") return false;
    return reply_null_or_error(call, open_url_command(app, call));
}

Result<void> OpenerExtension::open_url_command(const App& app, const CommandCall& call) {
    auto url = required_text(call, "url");
    if (!url) return forward_error(url);
    // The default browser only: opening with a named program is not offered.
    auto with = optional_text(call, "with");
    if (!with) return forward_error(with);
    if (*with) return unexpected("Opening with a named program is not supported");
    return open_granted_url(app, *url);
}

}  // namespace kelvara
