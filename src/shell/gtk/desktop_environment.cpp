/*
 * Computes the list of variables to set and finds the render nodes it may name. Nothing is set
 * here: the caller applies the list.
 */
#include "shell/gtk/desktop_environment.h"

#include <algorithm>
#include <system_error>

namespace kelvara {

std::vector<EnvironmentSetting> desktop_environment(
    const std::function<std::optional<std::string>(const char*)>& current, const std::vector<std::string>& render_nodes) {
    std::vector<EnvironmentSetting> out;
    auto set_unless_chosen = [&](const char* name, std::string value) {
        if (!current(name)) out.push_back({name, std::move(value)});
    };
    set_unless_chosen("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
    // The list is not applied yet, so an unset variable reads as the "1" chosen above. A user's
    // "0" or empty text skips both settings below; a user's "2" does not.
    const auto dmabuf_off = current("WEBKIT_DISABLE_DMABUF_RENDERER").value_or("1");
    if (!dmabuf_off.empty() && dmabuf_off != "0") {
        set_unless_chosen("GDK_GL", "disable");
        set_unless_chosen("WEBKIT_WEB_RENDER_DEVICE_FILE", render_nodes.empty() ? "/dev/null" : render_nodes.front());
    }
    set_unless_chosen("JSC_useJIT", "0");
    set_unless_chosen("JSC_numberOfGCMarkers", "1");
    set_unless_chosen("JSC_useConcurrentGC", "0");
    set_unless_chosen("JSC_sweepSynchronously", "1");
    set_unless_chosen("Malloc", "1");
    return out;
}

std::vector<std::string> render_nodes(const std::filesystem::path& dri) {
    std::vector<std::pair<unsigned long, std::string>> found;
    std::error_code ec;
    // When `dri` cannot be opened, `ec` takes the error and the loop runs zero times.
    for (const auto& entry : std::filesystem::directory_iterator(dri, ec)) {
        const std::string name = entry.path().filename().string();
        constexpr std::string_view kPrefix = "renderD";
        // Nine digits at most keep `stoul` in range: "renderD128" gives 128, while "renderD" and
        // "card0" are skipped.
        if (!name.starts_with(kPrefix) || name.size() == kPrefix.size() || name.size() > kPrefix.size() + 9 ||
            name.find_first_not_of("0123456789", kPrefix.size()) != std::string::npos)
            continue;
        found.emplace_back(std::stoul(name.substr(kPrefix.size())), entry.path().string());
    }
    // Sorts by number first: renderD9 precedes renderD128, which text order would reverse.
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (auto& [number, path] : found) out.push_back(std::move(path));
    return out;
}

}  // namespace kelvara
