#include "shell/web_requests/web_requests.h"

#include <curl/curl.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "shell/core/app.h"
#include "shell/core/extension_args.h"
#include "support/curl_handles.h"
#include "support/task_pool.h"

namespace kelvara {

namespace {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

bool is_token(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

bool is_header_value(std::string_view text) {
    for (char c : text)
        if (c == '\r' || c == '\n' || c == '\0') return false;
    return true;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

bool is_http_url(std::string_view url) {
    const auto colon = url.find(':');
    return colon != std::string_view::npos &&
           (equal_ignoring_case(url.substr(0, colon), "http") || equal_ignoring_case(url.substr(0, colon), "https"));
}

// "scheme://host:port" with the default port filled in, or none.
std::optional<std::string> origin_of(const std::string& url) {
    std::unique_ptr<CURLU, CurlUrlDeleter> u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    std::string out;
    for (auto [part, flags, separator] : {std::tuple{CURLUPART_SCHEME, 0u, ""}, std::tuple{CURLUPART_HOST, 0u, "://"},
                                          std::tuple{CURLUPART_PORT, static_cast<unsigned>(CURLU_DEFAULT_PORT), ":"}}) {
        char* text = nullptr;
        if (curl_url_get(u.get(), part, &text, flags) != CURLUE_OK || !text) return std::nullopt;
        out += separator;
        out += text;
        curl_free(text);
    }
    return out;
}

}  // namespace

struct WebRequestExtension::Request {
    std::uint64_t rid = 0;
    std::string method;
    std::string url;
    HeaderList headers;
    std::optional<std::string> body;
    std::size_t max_redirects = 20;
    std::chrono::milliseconds connect_timeout{30000};
    const WindowPermissions* permissions = nullptr;
    std::atomic<bool> cancelled{false};
    const std::atomic<bool>* stopping = nullptr;

    enum class State { Running, Done, Failed };
    std::mutex mutex;
    State state = State::Running;
    long status = 0;
    std::string status_text;
    std::string final_url;
    HeaderList response_headers;
    std::string response_body;
    std::string error;
    std::vector<CommandReply> send_waiters;
};

namespace {

using Request = WebRequestExtension::Request;

nlohmann::json response_json(const Request& r) {
    nlohmann::json headers = nlohmann::json::array();
    for (const auto& [name, value] : r.response_headers) headers.push_back({name, value});
    return {{"status", r.status},
            {"statusText", r.status_text},
            {"url", r.final_url},
            {"headers", std::move(headers)},
            {"rid", r.rid}};
}

// One response as it arrives: the status line resets the headers, so only the
// last response of a redirect chain is kept.
struct Exchange {
    Request* request = nullptr;
    std::size_t max_body = 0;
    bool too_large = false;
    std::string status_text;
    HeaderList headers;
    std::string body;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        ex->headers.clear();
        ex->status_text.clear();
        // "HTTP/1.1 200 OK": the reason phrase follows the second blank, if any.
        const auto first = line.find(' ');
        const auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
        if (second != std::string_view::npos) ex->status_text = std::string(line.substr(second + 1));
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        ex->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    const std::size_t n = size * count;
    if (ex->body.size() + n > ex->max_body) {
        ex->too_large = true;
        return 0;
    }
    ex->body.append(data, n);
    return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* r = static_cast<const Request*>(user);
    return (r->cancelled.load() || (r->stopping && r->stopping->load())) ? 1 : 0;
}

struct Outcome {
    bool ok = false;
    std::string error;
};

Outcome perform(Request& r, const WebRequestOptions& options) {
    init_curl_once();
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return {false, "Could not start the request"};
    CURL* c = curl.get();

    std::string method = r.method;
    std::optional<std::string> body = r.body;
    HeaderList headers = r.headers;
    std::string url = r.url;
    std::size_t redirects = 0;
    while (true) {
        if (!web_request_url_granted(*r.permissions, url))
            return {false, "The URL is not among the destinations this window may reach"};
        std::unique_ptr<curl_slist, SlistDeleter> list;
        // No "Expect: 100-continue" wait before a body.
        list.reset(curl_slist_append(nullptr, "Expect:"));
        for (const auto& [name, value] : headers) {
            const std::string line = value.empty() ? name + ";" : name + ": " + value;
            list.reset(curl_slist_append(list.release(), line.c_str()));
        }
        // libcurl labels every POST body as a form unless told otherwise; the
        // request carries only the type its caller gave, or none.
        const bool typed =
            std::ranges::any_of(headers, [](const auto& h) { return equal_ignoring_case(h.first, "Content-Type"); });
        if (!typed) list.reset(curl_slist_append(list.release(), "Content-Type:"));
        Exchange ex;
        ex.request = &r;
        ex.max_body = options.max_body_bytes;

        curl_easy_reset(c);
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.connect_timeout.count()));
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, options.stall_seconds);
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, static_cast<void*>(&r));
        if (method == "GET") {
            curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
        } else if (method == "HEAD") {
            curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
        } else {
            if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
            if (body || method == "POST") {
                const std::string& data = body ? *body : std::string();
                curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.size()));
                curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, data.c_str());
            }
        }

        const CURLcode rc = curl_easy_perform(c);
        if (r.cancelled.load()) return {false, "Request cancelled"};
        if (ex.too_large)
            return {false, "The response is larger than " + std::to_string(options.max_body_bytes) + " bytes"};
        if (rc != CURLE_OK) return {false, std::string("Request failed: ") + curl_easy_strerror(rc)};

        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        char* location = nullptr;
        const bool redirect = (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) &&
                              curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location;
        if (!redirect) {
            std::lock_guard lock(r.mutex);
            r.status = status;
            r.status_text = std::move(ex.status_text);
            r.final_url = url;
            r.response_headers = std::move(ex.headers);
            r.response_body = std::move(ex.body);
            return {true, {}};
        }
        if (redirects >= r.max_redirects) return {false, "Too many redirects"};
        ++redirects;
        std::string next = location;
        if (!is_http_url(next) || !web_request_url_granted(*r.permissions, next))
            return {false, "The server redirected to a destination this window may not reach"};
        // The fetch rules: 303 asks for a GET; a POST answered by 301 or 302 becomes a GET.
        if ((status == 303 && method != "HEAD") || ((status == 301 || status == 302) && method == "POST")) {
            method = "GET";
            body.reset();
            std::erase_if(headers, [](const auto& h) {
                return equal_ignoring_case(h.first, "Content-Type") || equal_ignoring_case(h.first, "Content-Length");
            });
        }
        // Credentials stay with the origin they were meant for.
        if (origin_of(next) != origin_of(url))
            std::erase_if(headers, [](const auto& h) { return equal_ignoring_case(h.first, "Authorization"); });
        url = std::move(next);
    }
}

void finish(Request& r, Outcome outcome) {
    std::vector<CommandReply> waiters;
    nlohmann::json response;
    {
        std::lock_guard lock(r.mutex);
        r.state = outcome.ok ? Request::State::Done : Request::State::Failed;
        r.error = outcome.error;
        waiters = std::move(r.send_waiters);
        r.send_waiters.clear();
        if (outcome.ok) response = response_json(r);
    }
    for (auto& reply : waiters) {
        if (outcome.ok) reply.resolve(response);
        else reply.reject(outcome.error);
    }
}

}  // namespace

WebRequestExtension::WebRequestExtension(WebRequestOptions options) : options_(std::move(options)) {}

WebRequestExtension::~WebRequestExtension() {
    if (pool_) pool_->shutdown();
}

Result<StartDecision> WebRequestExtension::initialize(App&) {
    pool_ = std::make_unique<TaskPool>(options_.threads);
    return StartDecision::go_on();
}

void WebRequestExtension::shut_down(App&) {
    {
        std::lock_guard lock(mutex_);
        for (auto& [rid, request] : requests_) request->cancelled.store(true);
    }
    if (pool_) pool_->shutdown();
    std::lock_guard lock(mutex_);
    requests_.clear();
}

Result<std::shared_ptr<Request>> WebRequestExtension::find(const CommandCall& call) {
    auto rid = required_count(call, "rid");
    if (!rid) return forward_error(rid);
    std::lock_guard lock(mutex_);
    auto it = requests_.find(*rid);
    if (it == requests_.end()) return unexpected("There is no request " + std::to_string(*rid));
    return it->second;
}

std::size_t WebRequestExtension::command_body_limit(std::string_view command) const {
    return command == "fetch" ? std::numeric_limits<std::size_t>::max() : kSmallCommandBodyBytes;
}

bool WebRequestExtension::handle_command(App& app, CommandCall& call) {
    constexpr std::string_view kPrefix = "plugin:http|";
    if (!call.command.starts_with(kPrefix)) return false;
    const std::string_view operation = std::string_view(call.command).substr(kPrefix.size());
    if (operation == "fetch") fetch(app, call);
    else if (operation == "fetch_send") send(call);
    else if (operation == "fetch_read_body") read_body(call);
    else if (operation == "fetch_cancel") cancel(call, false);
    else if (operation == "fetch_cancel_body") cancel(call, true);
    else return false;
    return true;
}

void WebRequestExtension::fetch(App& app, CommandCall& call) {
    auto args = extension_args(call);
    if (!args) return (void)call.reply.reject(args.error());
    const auto* config = find_member(**args, "clientConfig");
    if (!config || !config->is_object())
        return (void)call.reply.reject("command " + call.command + " needs the object `clientConfig` with a `url`");

    auto request = std::make_shared<Request>();
    auto url = required_text(call, *config, "url");
    if (!url) return (void)call.reply.reject(url.error());
    if (!is_http_url(*url)) return (void)call.reply.reject("Only http and https URLs can be fetched");
    if (!web_request_url_granted(app.context().window_permissions, *url))
        return (void)call.reply.reject("The URL is not among the destinations this window may reach");
    request->url = *url;

    auto method = optional_text(call, *config, "method");
    if (!method) return (void)call.reply.reject(method.error());
    request->method = method->value_or("GET");
    for (char& ch : request->method)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    if (!is_token(request->method)) return (void)call.reply.reject("The request method is not a valid HTTP method");

    if (const auto* headers = find_member(*config, "headers"); headers && !headers->is_null()) {
        if (!headers->is_array()) return (void)call.reply.reject("`headers` must be a list of [name, value] pairs");
        for (const auto& pair : *headers) {
            if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
                return (void)call.reply.reject("`headers` must be a list of [name, value] pairs");
            const auto& name = pair[0].get_ref<const std::string&>();
            const auto& value = pair[1].get_ref<const std::string&>();
            if (!is_token(name) || !is_header_value(value))
                return (void)call.reply.reject("A request header has a name or value that HTTP cannot carry");
            request->headers.emplace_back(name, value);
        }
    }
    if (const auto* data = find_member(*config, "data"); data && !data->is_null()) {
        std::string bytes;
        if (data->is_string()) {
            bytes = data->get<std::string>();
        } else if (data->is_array()) {
            bytes.reserve(data->size());
            for (const auto& b : *data) {
                if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255)
                    return (void)call.reply.reject("`data` must be text or a list of byte values");
                bytes += static_cast<char>(b.get<std::uint64_t>());
            }
        } else {
            return (void)call.reply.reject("`data` must be text or a list of byte values");
        }
        request->body = std::move(bytes);
    }
    auto redirects = optional_count(call, *config, "maxRedirections");
    if (!redirects) return (void)call.reply.reject(redirects.error());
    request->max_redirects = redirects->value_or(options_.default_max_redirects);
    auto connect = optional_count(call, *config, "connectTimeout");
    if (!connect) return (void)call.reply.reject(connect.error());
    request->connect_timeout = *connect ? std::chrono::milliseconds(static_cast<std::int64_t>(**connect))
                                        : options_.default_connect_timeout;
    request->permissions = &app.context().window_permissions;
    if (!pool_) return (void)call.reply.reject("The web-request extension is not running");
    request->stopping = &pool_->stop_requested();

    {
        std::lock_guard lock(mutex_);
        request->rid = next_rid_++;
        requests_[request->rid] = request;
    }
    const std::uint64_t rid = request->rid;
    const WebRequestOptions options = options_;
    const bool queued = pool_->submit([request, options] { finish(*request, perform(*request, options)); });
    if (!queued) {
        std::lock_guard lock(mutex_);
        requests_.erase(rid);
        return (void)call.reply.reject("The web-request extension is shutting down");
    }
    call.reply.resolve(rid);
}

void WebRequestExtension::send(CommandCall& call) {
    auto found = find(call);
    if (!found) return (void)call.reply.reject(found.error());
    const std::shared_ptr<Request> request = std::move(*found);
    std::unique_lock lock(request->mutex);
    switch (request->state) {
        case Request::State::Running:
            request->send_waiters.push_back(std::move(call.reply));
            return;
        case Request::State::Done: {
            const auto response = response_json(*request);
            lock.unlock();
            call.reply.resolve(response);
            return;
        }
        case Request::State::Failed: {
            const std::string error = request->error;
            lock.unlock();
            call.reply.reject(error);
            return;
        }
    }
}

void WebRequestExtension::read_body(CommandCall& call) {
    auto found = find(call);
    if (!found) return (void)call.reply.reject(found.error());
    const std::shared_ptr<Request> request = std::move(*found);
    std::string body;
    {
        std::lock_guard lock(request->mutex);
        if (request->state == Request::State::Failed) return (void)call.reply.reject(request->error);
        if (request->state != Request::State::Done)
            return (void)call.reply.reject("The response of request " + std::to_string(request->rid) +
                                           " has not arrived");
        body = std::move(request->response_body);
    }
    {
        std::lock_guard lock(mutex_);
        requests_.erase(request->rid);
    }
    nlohmann::json bytes = nlohmann::json::array();
    for (char c : body) bytes.push_back(static_cast<unsigned char>(c));
    call.reply.resolve(bytes);
}

void WebRequestExtension::cancel(CommandCall& call, bool body) {
    auto rid = required_count(call, "rid");
    if (!rid) return (void)call.reply.reject(rid.error());
    std::shared_ptr<Request> request;
    {
        std::lock_guard lock(mutex_);
        auto it = requests_.find(*rid);
        if (it != requests_.end()) {
            request = it->second;
            requests_.erase(it);
        }
    }
    // Cancelling what is already gone is no error.
    if (request && !body) request->cancelled.store(true);
    call.reply.resolve(nullptr);
}

}  // namespace kelvara
