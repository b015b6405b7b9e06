#pragma once
// Claims the program's link schemes on the desktop: a desktop entry
// $XDG_DATA_HOME/applications/kelvara-time.desktop (default
// ~/.local/share/applications) with "MimeType=x-scheme-handler/{scheme};" and
// an Exec line that starts the running program with the link, and the entry
// as the default handler of each scheme in $XDG_CONFIG_HOME/mimeapps.list.
// Files are written only when their content changes; other entries of
// mimeapps.list stay as they are.
#include <filesystem>
#include <string>
#include <vector>

#include "shell/core/paths.h"
#include "support/result.h"

namespace kelvara {

struct UrlHandlerEntry {
    std::string name;                   // "Kelvara Time"
    std::string file_name = "kelvara-time.desktop";
    std::vector<std::string> schemes;   // {"kelvaratime"}
    std::filesystem::path program;      // empty: the running program
};

Result<void> register_url_handler(const UrlHandlerEntry& entry, const EnvLookup& env);

}  // namespace kelvara
