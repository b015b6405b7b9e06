#include "shell/gtk/page_server.h"

#include <webkit2/webkit2.h>

#include "shell/gtk/gobject_ptr.h"
#include "support/log.h"

namespace kelvara {

namespace {

PageResponse plain(int status, std::string reason) {
    PageResponse response;
    response.status = status;
    response.reason = std::move(reason);
    response.mime_type = "text/plain";
    response.body = response.reason;
    response.headers = {{"Content-Type", "text/plain"}, {"X-Content-Type-Options", "nosniff"}};
    return response;
}

}  // namespace

PageResponse page_response(const AppContext& context, std::string_view method, std::string_view path) {
    if (method != "GET" && method != "HEAD") {
        auto response = plain(405, "Method Not Allowed");
        response.headers.emplace_back("Allow", "GET, HEAD");
        return response;
    }
    if (path.empty() || path == "/") path = "/index.html";
    const PageFile* file = find_page_file(context.page_files, path);
    if (!file) return plain(404, "Not Found");
    auto bytes = decompress_page_file(*file);
    if (!bytes) {
        log_record(LogLevel::Error, "desktop_lib", "an embedded page file does not decompress: " + bytes.error());
        return plain(500, "Internal Server Error");
    }
    PageResponse response;
    response.reason = "OK";
    response.mime_type = std::string(file->mime_type);
    response.headers = {{"Content-Type", response.mime_type},
                        {"X-Content-Type-Options", "nosniff"},
                        {"Cache-Control", "no-cache"}};
    if (response.mime_type == "text/html")
        response.headers.emplace_back("Content-Security-Policy", html_security_policy(context, file->path));
    if (method == "GET") response.body = std::move(*bytes);
    return response;
}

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
    g_bytes_unref(bytes);
    GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(page.status), page.reason.c_str());
    webkit_uri_scheme_response_set_content_type(response.get(), page.mime_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : page.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    // The response takes the header map over.
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace kelvara
