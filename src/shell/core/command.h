#pragma once
// Command calls from the page and their one reply.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelvara {

class App;

struct RawPayload {
    std::vector<std::uint8_t> bytes;
};
// The page's argument object, already parsed, or a raw byte payload (which
// every command taking JSON arguments refuses).
using CommandPayload = std::variant<nlohmann::json, RawPayload>;

// One reply as it travels back to the page: the JSON text of the value, or of
// the error (a JSON string holding the error text).
struct CommandResult {
    bool ok = false;
    std::string json;
};

// The reply handle of one command call. It sends exactly one reply: the first
// resolve/reject wins, later ones are refused. It may be moved to another
// thread and answered later. A handle dropped unanswered sends an error, so a
// page call never hangs.
class CommandReply {
public:
    using Send = std::function<void(CommandResult)>;

    CommandReply() = default;
    CommandReply(std::string command, Send send);
    CommandReply(CommandReply&& other) noexcept;
    CommandReply& operator=(CommandReply&& other) noexcept;
    CommandReply(const CommandReply&) = delete;
    CommandReply& operator=(const CommandReply&) = delete;
    ~CommandReply();

    bool resolve(const nlohmann::json& value);
    // Sends a reply whose JSON text was written elsewhere: the records' writers
    // keep their keys in a fixed order, which a JSON value would sort. The
    // caller vouches that the text is exactly one JSON value.
    bool resolve_json_text(std::string json_text);
    bool reject(std::string_view error_text);
    bool answered() const { return !send_; }

private:
    bool deliver(CommandResult result);

    std::string command_;
    Send send_;
};

struct CommandCall {
    std::string command;
    CommandPayload payload;
    CommandReply reply;
    std::string window_label = "main";
};

// The command dispatcher. Runs on the main thread. True: the call is taken
// (replied, or moved away to be replied later). False: not a name it knows;
// the shell then replies "Command {name} not found".
using InvokeHandler = std::function<bool(App&, CommandCall&)>;

// The most bytes a command's arguments can take as a request body, by the
// command's name: a transport refuses more before reading them.
using CommandBodyLimit = std::function<std::size_t(std::string_view command)>;
// What the arguments of a command that nobody sizes may take: a few short texts.
inline constexpr std::size_t kSmallCommandBodyBytes = 64 * 1024;

}  // namespace kelvara
