/*
 * Turns the outcome of a command call into JSON text and passes it to a callback that is used at
 * most once. Resolving, rejecting, destroying and assigning over a handle all end in deliver, and
 * a non-empty send_ is the one mark of a call still open. Nothing here locks, so a handle belongs
 * to one thread at a time.
 */
#include "shell/core/command.h"

#include <utility>

namespace kelvara {

namespace {

std::string dump_json(const nlohmann::json& value) {
    // Texts that are not valid UTF-8 (a window title, say) must not turn a reply
    // into an exception: ill-formed bytes become U+FFFD.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

CommandReply::CommandReply(std::string command, Send send) : command_(std::move(command)), send_(std::move(send)) {}

CommandReply::CommandReply(CommandReply&& other) noexcept
    : command_(std::move(other.command_)), send_(std::exchange(other.send_, nullptr)) {}

CommandReply& CommandReply::operator=(CommandReply&& other) noexcept {
    if (this != &other) {
        // The call held until now would lose its only handle, so it is answered first.
        if (send_) deliver({false, dump_json("Command " + command_ + " ended without a reply")});
        command_ = std::move(other.command_);
        send_ = std::exchange(other.send_, nullptr);
    }
    return *this;
}

CommandReply::~CommandReply() {
    if (send_) deliver({false, dump_json("Command " + command_ + " ended without a reply")});
}

bool CommandReply::deliver(CommandResult result) {
    if (!send_) return false;
    // Emptied before the call, so a send that comes back to this handle finds it answered.
    auto send = std::exchange(send_, nullptr);
    send(std::move(result));
    return true;
}

bool CommandReply::resolve(const nlohmann::json& value) { return deliver({true, dump_json(value)}); }

bool CommandReply::resolve_json_text(std::string json_text) { return deliver({true, std::move(json_text)}); }

bool CommandReply::reject(std::string_view error_text) {
    return deliver({false, dump_json(nlohmann::json(std::string(error_text)))});
}

}  // namespace kelvara
