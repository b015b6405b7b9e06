#pragma once
// libcurl's handles owned by RAII, and its global set-up done once per process.
#include <curl/curl.h>

#include <memory>

namespace kelvara {

// curl_global_init, once, before the first handle is made (it is not thread-safe itself).
void init_curl_once();

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlUrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace kelvara
