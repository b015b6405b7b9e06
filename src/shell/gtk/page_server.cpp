/*
 * Answers one page-scheme request by asking page_response for the result and handing its status,
 * headers and body to WebKit as GLib objects. The body is moved, not copied: a heap string backs
 * the GBytes, which back the stream that WebKit reads.
 */
#include "shell/gtk/page_server.h"

#include <webkit2/webkit2.h>

#include "shell/gtk/gobject_ptr.h"

namespace kelvara {

void serve_page_request(WebKitURISchemeRequest* request, const AppContext& context) {
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    PageResponse page = page_response(context, method ? method : "GET", path ? path : "/");

    // The stream owns the text: the bytes' free function deletes it.
    auto* body = new std::string(std::move(page.body));
    const auto size = body->size();
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), size,
                                               [](gpointer text) { delete static_cast<std::string*>(text); }, body);
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    // The stream holds its own reference to the bytes, so the text lives on until the stream lets
    // go of it.
    g_bytes_unref(bytes);
    GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(page.status), page.reason.c_str());
    webkit_uri_scheme_response_set_content_type(response.get(), page.mime_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Appending keeps several headers of one name, where replacing would leave only the last.
    for (const auto& [name, value] : page.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    // The response takes the header map over.
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace kelvara
