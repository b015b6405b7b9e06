#pragma once
// The page's files under the page scheme, answered by page_response.
#include "shell/core/page_response.h"

typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;

namespace kelvara {

// Answers the web view's request with page_response.
void serve_page_request(WebKitURISchemeRequest* request, const AppContext& context);

}  // namespace kelvara
