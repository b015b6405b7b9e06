/*
 * Builds a desktop entry and the default-handler list as text in memory and writes each one only
 * when it differs from what is on disk. Both base directories and the Exec value are resolved
 * before either write, so a failure there leaves both files as they were. The entry goes first and
 * the list second, so a failed entry write ends the call before the list is touched.
 */
#include "shell/gtk/url_handler.h"

#include <glib.h>

#include <fstream>
#include <sstream>

#include "shell/core/desktop_entry.h"

namespace kelvara {

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as empty text, so an absent file looks like an empty one to
// the callers.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

Result<void> write_if_changed(const fs::path& path, const std::string& contents) {
    if (read_text(path) == contents) return {};
    return write_file_atomically(path, contents);
}

}  // namespace

Result<void> register_url_handler(const UrlHandlerEntry& entry, const EnvLookup& env) {
    auto data = xdg_base_dir(env, "XDG_DATA_HOME", ".local/share", "data directory");
    if (!data) return forward_error(data);
    auto config = xdg_base_dir(env, "XDG_CONFIG_HOME", ".config", "configuration directory");
    if (!config) return forward_error(config);
    auto exec = program_exec_value(entry.program, {}, "%u");
    if (!exec) return forward_error(exec);

    std::string mime_types;
    // Each scheme brings its own closing semicolon: {"a", "b"} gives
    // "x-scheme-handler/a;x-scheme-handler/b;".
    for (const auto& scheme : entry.schemes) mime_types += "x-scheme-handler/" + scheme + ";";
    const std::string desktop = "[Desktop Entry]\n"
                                "Type=Application\n"
                                "Name=" + entry.name + "\n"
                                "Exec=" + *exec + "\n"
                                "Terminal=false\n"
                                "Categories=Utility;\n"
                                "MimeType=" + mime_types + "\n"
                                "StartupWMClass=kelvara-time\n";
    if (auto written = write_if_changed(*data / "applications" / entry.file_name, desktop); !written) return written;

    // The default handler of each scheme, keeping every other line of the file.
    const fs::path list = *config / "mimeapps.list";
    const std::string before = read_text(list);
    GKeyFile* keys = g_key_file_new();
    // Empty text skips the parse and starts from an empty key file. Without the two flags GLib
    // would drop comments and translated keys, and they would be lost when the file is written
    // back.
    if (!before.empty() &&
        !g_key_file_load_from_data(keys, before.data(), before.size(),
                                   static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS),
                                   nullptr)) {
        g_key_file_free(keys);
        return unexpected("cannot read " + list.string() + ": it is not a key file");
    }
    for (const auto& scheme : entry.schemes) {
        const std::string type = "x-scheme-handler/" + scheme;
        // Replaces an earlier default for the scheme, or adds the key, and the group too if it is
        // absent.
        g_key_file_set_string(keys, "Default Applications", type.c_str(), entry.file_name.c_str());
    }
    gsize size = 0;
    gchar* text = g_key_file_to_data(keys, &size, nullptr);
    // Copied out before g_free releases GLib's buffer.
    const std::string after(text, size);
    g_free(text);
    g_key_file_free(keys);
    return write_if_changed(list, after);
}

}  // namespace kelvara
