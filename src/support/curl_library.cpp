// libcurl's functions that the program calls, loaded on their first call
// (library_on_demand.h): the desktop program's start makes no HTTP request.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <cstdarg>

#include "support/library_on_demand.h"

namespace {

kelvara::LibraryOnDemand curl_library(KELVARA_CURL_SONAME);

// curl_easy_setopt and curl_easy_getinfo read exactly one argument after the
// option, whatever its type (long, curl_off_t, a pointer or a function
// pointer): on the ABIs this builds for each travels the same way as a
// pointer, so it is handed on as one.
static_assert(sizeof(long) == sizeof(void*) && sizeof(curl_off_t) == sizeof(void*));

void* only_argument(va_list args) { return va_arg(args, void*); }

}  // namespace

KELVARA_FORWARD(curl_library, CURLcode, curl_global_init, (long flags), (flags), CURLE_FAILED_INIT)
KELVARA_FORWARD(curl_library, CURL*, curl_easy_init, (void), (), nullptr)
KELVARA_FORWARD(curl_library, CURLcode, curl_easy_perform, (CURL * curl), (curl), CURLE_FAILED_INIT)
KELVARA_FORWARD_VOID(curl_library, curl_easy_cleanup, (CURL * curl), (curl))
KELVARA_FORWARD_VOID(curl_library, curl_easy_reset, (CURL * curl), (curl))
KELVARA_FORWARD(curl_library, const char*, curl_easy_strerror, (CURLcode code), (code),
                "the HTTP client library (" KELVARA_CURL_SONAME ") could not be loaded")
KELVARA_FORWARD(curl_library, curl_slist*, curl_slist_append, (curl_slist * list, const char* text), (list, text),
                nullptr)
KELVARA_FORWARD_VOID(curl_library, curl_slist_free_all, (curl_slist * list), (list))
KELVARA_FORWARD(curl_library, CURLU*, curl_url, (void), (), nullptr)
KELVARA_FORWARD_VOID(curl_library, curl_url_cleanup, (CURLU * url), (url))
KELVARA_FORWARD(curl_library, CURLUcode, curl_url_set,
                (CURLU * url, CURLUPart what, const char* part, unsigned int flags), (url, what, part, flags),
                CURLUE_OUT_OF_MEMORY)
KELVARA_FORWARD(curl_library, CURLUcode, curl_url_get,
                (CURLU * url, CURLUPart what, char** part, unsigned int flags), (url, what, part, flags),
                CURLUE_OUT_OF_MEMORY)
KELVARA_FORWARD_VOID(curl_library, curl_free, (void* p), (p))

// The two functions with one argument after the option: it is read as a
// pointer and handed on as one (see only_argument).
#define KELVARA_FORWARD_ONE_MORE(name, Handle, Which)                                                  \
    extern "C" CURLcode(name)(Handle handle, Which which, ...) {                                      \
        static const auto real = reinterpret_cast<decltype(&(name))>(curl_library.symbol(#name));     \
        va_list args;                                                                                 \
        va_start(args, which);                                                                        \
        void* value = only_argument(args);                                                            \
        va_end(args);                                                                                 \
        return real ? real(handle, which, value) : CURLE_FAILED_INIT;                                 \
    }

KELVARA_FORWARD_ONE_MORE(curl_easy_setopt, CURL*, CURLoption)
KELVARA_FORWARD_ONE_MORE(curl_easy_getinfo, CURL*, CURLINFO)
