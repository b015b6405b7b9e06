// The command bridge's own rules behind the HTTP library: whatever head and
// body a client sends, a request is refused or admitted with one body length
// that no reader could take differently, never past its limit, and only with
// the bridge's own Host, the right origin and token where they are needed,
// within the command's own limit; a command's body reads as arguments or as a
// refusal.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "shell/headless/bridge_request.h"

namespace {

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

std::string_view next_line(std::string_view& rest) {
    const std::size_t end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::size_t end = text.find("\r\n\r\n");
    std::string_view head_text = text.substr(0, end);
    const std::string_view body = end == std::string_view::npos ? std::string_view() : text.substr(end + 4);

    // The head as the library hands it over: method, decoded path, the
    // header lines as they came, the "token" query parameter.
    kelvara::RequestHead head;
    const std::string_view request_line = next_line(head_text);
    const std::size_t sp1 = request_line.find(' ');
    head.method = std::string(request_line.substr(0, sp1));
    const std::string_view target =
        sp1 == std::string_view::npos ? std::string_view() : request_line.substr(sp1 + 1, request_line.find(' ', sp1 + 1) - sp1 - 1);
    const std::size_t question = target.find('?');
    head.path = std::string(target.substr(0, question));
    if (question != std::string_view::npos) {
        const std::string_view query = target.substr(question + 1);
        if (query.starts_with("token=")) head.token_param = std::string(query.substr(6));
    }
    while (!head_text.empty()) {
        const std::string_view line = next_line(head_text);
        const std::size_t colon = line.find(':');
        std::string name(line.substr(0, colon));
        for (char& c : name)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        head.headers.emplace_back(std::move(name),
                                  colon == std::string_view::npos ? std::string() : std::string(trim(line.substr(colon + 1))));
    }

    const std::string token(64, 'a');
    // One command takes less than the rest: its limit holds, not the bridge's.
    const kelvara::BridgeRules rules{token, 1024, 1,
                                     [](std::string_view command) -> std::uint64_t { return command == "small" ? 16 : 4096; }};
    const auto judged = kelvara::judge_request(head, rules);
    if (const auto* refusal = std::get_if<kelvara::HttpRefusal>(&judged)) {
        FUZZ_CHECK(refusal->status >= 400 && refusal->status < 500 && !refusal->text.empty());
        return 0;
    }
    const auto& route = std::get<kelvara::BridgeRoute>(judged);
    int lengths = 0;
    int hosts = 0;
    const auto lower = [](std::string text) {
        for (char& c : text)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return text;
    };
    for (const auto& [name, value] : head.headers) {
        FUZZ_CHECK(name != "transfer-encoding");
        if (name == "content-length") ++lengths;
        if (name == "origin") FUZZ_CHECK(head.header("host") && lower(value) == "http://" + lower(*head.header("host")));
        if (name == "host") {
            ++hosts;
            FUZZ_CHECK(lower(value) == "127.0.0.1:1" || lower(value) == "localhost:1");
        }
    }
    FUZZ_CHECK(hosts == 1);
    FUZZ_CHECK(lengths <= 1 && (lengths == 1 || route.body_length == 0));
    if (route.kind != kelvara::BridgeRoute::Kind::Command) {
        FUZZ_CHECK(route.body_length == 0);
        return 0;
    }
    FUZZ_CHECK(head.method == "POST" && head.path == "/ipc/" + route.command);
    FUZZ_CHECK(!route.command.empty() && route.command.find('/') == std::string::npos);
    FUZZ_CHECK(route.body_length <= std::min<std::uint64_t>(rules.max_command_body, rules.command_body_limit(route.command)));
    const std::string* authorization = head.header("authorization");
    FUZZ_CHECK(authorization && *authorization == "Bearer " + token);

    const std::string* type = head.header("content-type");
    const auto payload = kelvara::read_command_payload(type, std::string(body.substr(0, route.body_length)));
    if (const auto* refusal = std::get_if<kelvara::HttpRefusal>(&payload)) {
        FUZZ_CHECK(refusal->status == 400);
    } else if (const auto* raw = std::get_if<kelvara::RawPayload>(&std::get<kelvara::CommandPayload>(payload))) {
        FUZZ_CHECK(raw->bytes.size() == std::min<std::size_t>(body.size(), route.body_length));
    }
    return 0;
}
