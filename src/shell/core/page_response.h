#pragma once
// The answer to a request for one of the page's files, the same for every back
// end that serves the page (the desktop's page scheme, the headless bridge):
// the file from the embedded table (config/page_files.h), decompressed per
// request, with its MIME type in the Content-Type header and, on HTML files,
// the content security policy of the build with the files' script hashes
// (html_security_policy). Only GET and HEAD are served; "/" is index.html.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/app_config.h"

namespace kelvara {

struct PageResponse {
    int status = 200;
    std::string reason;
    std::string mime_type;
    std::vector<std::pair<std::string, std::string>> headers;  // Content-Type among them
    std::string body;
};

PageResponse page_response(const AppContext& context, std::string_view method, std::string_view path);

// The file that page_response serves for `path`, or null: a server that keeps
// one answer per file looks it up by this.
const PageFile* page_file_for(const AppContext& context, std::string_view path);

}  // namespace kelvara
