#pragma once
// What the command bridge decides about a request itself, once the HTTP
// library has read its head: the framing rules the library leaves to us (it
// takes two Content-Length headers, or one beside Transfer-Encoding, where a
// proxy in front could read the body differently), Host, Origin, the token,
// the body's size, and the command's arguments read from the body. Pure
// functions, so that they can be fuzzed without a socket.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "shell/core/command.h"

namespace kelvara {

struct RequestHead {
    std::string method;
    std::string path;  // percent-decoded, without the query
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, as often as sent
    std::optional<std::string> token_param;  // the query parameter "token", decoded
    std::optional<std::string> code_param;   // the query parameter "code" (a page address's one-time code)

    // The value of the header (name in lower case), if it was sent.
    const std::string* header(std::string_view lower_name) const;
};

struct HttpRefusal {
    int status;
    std::string text;
};

struct BridgeRules {
    std::string_view token;
    std::uint64_t max_command_body = 0;  // no command takes more
    // The bridge's port: Host must be 127.0.0.1 or localhost with it. A page
    // elsewhere whose name was made to point at 127.0.0.1 sends its own name.
    // An Origin, when sent, must be that Host's: any other is refused.
    std::uint16_t port = 0;
    // The most one command's arguments can take; null: max_command_body.
    std::function<std::uint64_t(std::string_view command)> command_body_limit;
};

// Where an admitted request goes, and the length of the body to read for it.
struct BridgeRoute {
    enum class Kind { Command, Events, Page, PageToken };
    Kind kind = Kind::Page;
    std::string command;  // Kind::Command
    std::uint64_t body_length = 0;
};

// The header that carries a page address's one-time code to POST /page-token.
inline constexpr std::string_view kPageCodeHeader = "kelvara-page-code";

// Whether a secret that a client gave is the one expected, in constant time.
bool same_secret(std::string_view given, std::string_view secret);

// Judges a request from its head alone, before one byte of its body is read.
std::variant<BridgeRoute, HttpRefusal> judge_request(const RequestHead& head, const BridgeRules& rules);

// A command's arguments from its body: raw bytes under Content-Type
// application/octet-stream, otherwise JSON (an empty body is {}).
std::variant<CommandPayload, HttpRefusal> read_command_payload(const std::string* content_type, std::string body);

}  // namespace kelvara
