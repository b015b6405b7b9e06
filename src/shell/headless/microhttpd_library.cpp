// libmicrohttpd's functions that the headless bridge calls, loaded on their
// first call (support/library_on_demand.h): the desktop program never serves
// the bridge over HTTP.
#include <microhttpd.h>

#include <cstdarg>

#include "support/library_on_demand.h"

namespace {

// The wrappers below share this one object, and it has internal linkage, so other source files
// reach the library through the wrappers and not through it.
kelvara::LibraryOnDemand microhttpd_library(KELVARA_MICROHTTPD_SONAME);

}  // namespace

// The last argument of the forwards that return something is a value libmicrohttpd's callers
// already read as failure or as nothing found: a null response, MHD_NO, a count of 0 or a null
// string. The void forwards have no such value.
KELVARA_FORWARD(microhttpd_library, MHD_Response*, MHD_create_response_from_buffer,
                (size_t size, void* buffer, MHD_ResponseMemoryMode mode), (size, buffer, mode), nullptr)
KELVARA_FORWARD(microhttpd_library, MHD_Response*, MHD_create_response_from_callback,
                (uint64_t size, size_t block_size, MHD_ContentReaderCallback reader, void* reader_cls,
                 MHD_ContentReaderFreeCallback free_reader),
                (size, block_size, reader, reader_cls, free_reader), nullptr)
KELVARA_FORWARD(microhttpd_library, MHD_Result, MHD_add_response_header,
                (MHD_Response * response, const char* header, const char* content), (response, header, content), MHD_NO)
KELVARA_FORWARD(microhttpd_library, MHD_Result, MHD_queue_response,
                (MHD_Connection * connection, unsigned int status, MHD_Response* response),
                (connection, status, response), MHD_NO)
KELVARA_FORWARD_VOID(microhttpd_library, MHD_destroy_response, (MHD_Response * response), (response))
KELVARA_FORWARD_VOID(microhttpd_library, MHD_suspend_connection, (MHD_Connection * connection), (connection))
KELVARA_FORWARD_VOID(microhttpd_library, MHD_resume_connection, (MHD_Connection * connection), (connection))
KELVARA_FORWARD(microhttpd_library, int, MHD_get_connection_values,
                (MHD_Connection * connection, MHD_ValueKind kind, MHD_KeyValueIterator iterator, void* iterator_cls),
                (connection, kind, iterator, iterator_cls), 0)
KELVARA_FORWARD(microhttpd_library, const char*, MHD_lookup_connection_value,
                (MHD_Connection * connection, MHD_ValueKind kind, const char* key), (connection, kind, key), nullptr)
KELVARA_FORWARD_VOID(microhttpd_library, MHD_stop_daemon, (MHD_Daemon * daemon), (daemon))

// Every kind of connection facts the bridge asks for takes no further argument.
extern "C" const MHD_ConnectionInfo*(MHD_get_connection_info)(MHD_Connection* connection,
                                                                MHD_ConnectionInfoType info_type, ...) {
    // The static makes the lookup happen once, on the first call, and the language guards it when
    // threads race here. A null result is kept as well, so later calls do not look again.
    static const auto real =
        reinterpret_cast<decltype(&MHD_get_connection_info)>(microhttpd_library.symbol("MHD_get_connection_info"));
    // Variadic arguments cannot be handed to another variadic function, so whatever a caller adds
    // after info_type is dropped here.
    return real ? real(connection, info_type) : nullptr;
}

// The options travel on as they came, through the library's va_list form.
extern "C" MHD_Daemon*(MHD_start_daemon)(unsigned int flags, uint16_t port, MHD_AcceptPolicyCallback apc,
                                          void* apc_cls, MHD_AccessHandlerCallback dh, void* dh_cls, ...) {
    // The pointer takes the type of the _va function, whose last parameter is a va_list; the type
    // of MHD_start_daemon itself would not fit this call.
    static const auto real =
        reinterpret_cast<decltype(&MHD_start_daemon_va)>(microhttpd_library.symbol("MHD_start_daemon_va"));
    // Null is also what libmicrohttpd gives when a daemon does not start, so callers need one
    // check for both cases.
    if (!real) return nullptr;
    va_list options;
    // va_start needs the last named parameter. The library reads options until MHD_OPTION_END, so
    // the caller's list must finish with it.
    va_start(options, dh_cls);
    MHD_Daemon* daemon = real(flags, port, apc, apc_cls, dh, dh_cls, options);
    // va_end must run in the function that called va_start, which is why the result waits in a
    // local.
    va_end(options);
    return daemon;
}
