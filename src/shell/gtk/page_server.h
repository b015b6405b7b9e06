#pragma once
// The page's files under the page scheme: each request answered from the
// embedded table (config/page_files.h), decompressed per request, with its
// MIME type in the Content-Type header and, on HTML files, the content
// security policy of the build with the files' script hashes
// (html_security_policy). Only GET and HEAD are served.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/app_config.h"

typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;

namespace kelvara {

struct PageResponse {
    int status = 200;
    std::string reason;
    std::string mime_type;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

PageResponse page_response(const AppContext& context, std::string_view method, std::string_view path);

// Answers the web view's request with page_response.
void serve_page_request(WebKitURISchemeRequest* request, const AppContext& context);

}  // namespace kelvara
