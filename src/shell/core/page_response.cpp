/*
 * Builds a complete response for one page file, or a short plain-text error. The checks run in a
 * fixed order: method (405), lookup (404), decompression (500), and only then the headers and body
 * of a 200.
 */
#include "shell/core/page_response.h"

#include "support/log.h"

namespace kelvara {

namespace {

PageResponse plain(int status, std::string reason) {
    PageResponse response;
    response.status = status;
    response.reason = std::move(reason);
    response.mime_type = "text/plain";
    // Copies from response.reason because the parameter `reason` has been moved from by now.
    response.body = response.reason;
    response.headers = {{"Content-Type", "text/plain"}, {"X-Content-Type-Options", "nosniff"}};
    return response;
}

}  // namespace

const PageFile* page_file_for(const AppContext& context, std::string_view path) {
    if (path.empty() || path == "/") path = "/index.html";
    return find_page_file(context.page_files, path);
}

PageResponse page_response(const AppContext& context, std::string_view method, std::string_view path) {
    if (method != "GET" && method != "HEAD") {
        auto response = plain(405, "Method Not Allowed");
        response.headers.emplace_back("Allow", "GET, HEAD");
        return response;
    }
    const PageFile* file = page_file_for(context, path);
    if (!file) return plain(404, "Not Found");
    // Runs for HEAD as well, so a file that fails to decompress answers 500 to both methods; only
    // the body is held back from HEAD below.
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
    // An exact comparison: a table entry with a parameter after the type, such as a charset, would
    // get no policy header.
    if (response.mime_type == "text/html")
        response.headers.emplace_back("Content-Security-Policy", html_security_policy(context, file->path));
    if (method == "GET") response.body = std::move(*bytes);
    return response;
}

}  // namespace kelvara
