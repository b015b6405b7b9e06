#pragma once
// Reading the JSON arguments of the shell's extension commands
// ("plugin:{area}|{operation}"). The texts name the command and the key, never
// an argument's content, which may be a URL with a token in it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/core/command.h"
#include "support/result.h"

namespace kelvara {

// The argument object of the call; an error for a raw byte payload or a value
// that is not an object.
Result<const nlohmann::json*> extension_args(const CommandCall& call);

// The member `key` of an object, or null when it is missing.
const nlohmann::json* find_member(const nlohmann::json& object, std::string_view key);

Result<std::string> required_text(const CommandCall& call, const nlohmann::json& object, std::string_view key);
Result<std::optional<std::string>> optional_text(const CommandCall& call, const nlohmann::json& object,
                                                 std::string_view key);
// A whole number from 0 up; none when missing or null.
Result<std::optional<std::uint64_t>> optional_count(const CommandCall& call, const nlohmann::json& object,
                                                    std::string_view key);
Result<std::uint64_t> required_count(const CommandCall& call, const nlohmann::json& object, std::string_view key);

// The same for the member `key` of the call's argument object.
Result<std::string> required_text(const CommandCall& call, std::string_view key);
Result<std::optional<std::string>> optional_text(const CommandCall& call, std::string_view key);
Result<std::optional<std::uint64_t>> optional_count(const CommandCall& call, std::string_view key);
Result<std::uint64_t> required_count(const CommandCall& call, std::string_view key);

// Answers a command whose success is null: null, or the failure's text. True,
// for handle_command to return.
template <class T>
bool reply_null_or_error(CommandCall& call, const Result<T>& outcome) {
    if (outcome) {
        (void)call.reply.resolve(nullptr);
    } else {
        (void)call.reply.reject(outcome.error());
    }
    return true;
}

}  // namespace kelvara
