#include "support/curl_handles.h"

#include <mutex>

namespace kelvara {

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace kelvara
