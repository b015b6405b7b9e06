#include "testing/loopback_http.h"

#include <curl/curl.h>

#include <memory>
#include <stdexcept>

#include "testing/wait.h"

namespace kelvara::testing {

nlohmann::json HttpReply::json() const {
    return nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
}

namespace {

size_t collect(char* data, size_t size, size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

HttpReply send(std::string_view method, const std::string& url, const std::string* body,
               const std::string& content_type, const std::string& bearer) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) throw std::runtime_error("curl_easy_init failed");
    HttpReply reply;
    const std::string method_text(method);
    curl_slist* headers = nullptr;
    const std::string type = "Content-Type: " + content_type;
    if (body) {
        headers = curl_slist_append(headers, type.c_str());
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body->c_str());
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
    }
    const std::string auth = "Authorization: Bearer " + bearer;
    if (!bearer.empty()) headers = curl_slist_append(headers, auth.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method_text.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 30L);
    if (curl_easy_perform(curl.get()) == CURLE_OK) {
        curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply.status);
    }
    curl_slist_free_all(headers);
    return reply;
}

}  // namespace

HttpReply http_call(std::string_view method, const std::string& url, const std::string& body,
                    const std::string& content_type, const std::string& bearer) {
    return send(method, url, &body, content_type, bearer);
}

HttpReply http_call(std::string_view method, const std::string& url, const nlohmann::json* body,
                    const std::string& bearer) {
    if (!body) return send(method, url, nullptr, {}, bearer);
    const std::string text = body->dump();
    return send(method, url, &text, "application/json", bearer);
}

void LoopbackServer::start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("the loopback server cannot bind a port");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    if (!wait_until([this] { return server_.is_running(); })) throw std::runtime_error("the loopback server did not start");
}

void LoopbackServer::stop() {
    if (!thread_.joinable()) return;
    server_.stop();
    thread_.join();
}

}  // namespace kelvara::testing
