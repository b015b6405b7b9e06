/*
 * Turns the loosely typed JSON of a command call into checked C++ values, or into an error text
 * for the caller. The forms that take only a key go through read_argument, which gets the argument
 * object from extension_args and then runs the form of the same name that takes an object. Those
 * forms look the key up with find_member, treat a null value like a missing key, and check the
 * JSON type before they convert.
 */
#include "shell/core/extension_args.h"

namespace kelvara {

namespace {

std::string invalid(const CommandCall& call, std::string_view key, std::string_view what) {
    return "invalid args `" + std::string(key) + "` for command `" + call.command + "`: " + std::string(what);
}

// The type of `read` selects the three-parameter overload out of each set of that name, so a
// two-parameter form can pass &required_text without ending up calling itself.
template <class T>
Result<T> read_argument(const CommandCall& call, std::string_view key,
                        Result<T> (*read)(const CommandCall&, const nlohmann::json&, std::string_view)) {
    auto args = extension_args(call);
    if (!args) return forward_error(std::move(args));
    return read(call, **args, key);
}

}  // namespace

Result<std::string> required_text(const CommandCall& call, std::string_view key) {
    return read_argument(call, key, &required_text);
}

Result<std::optional<std::string>> optional_text(const CommandCall& call, std::string_view key) {
    return read_argument(call, key, &optional_text);
}

Result<std::optional<std::uint64_t>> optional_count(const CommandCall& call, std::string_view key) {
    return read_argument(call, key, &optional_count);
}

Result<std::uint64_t> required_count(const CommandCall& call, std::string_view key) {
    return read_argument(call, key, &required_count);
}

// The pointer leads into call.payload and owns nothing: it must not outlive the call or a change
// of its payload.
Result<const nlohmann::json*> extension_args(const CommandCall& call) {
    const auto* json = std::get_if<nlohmann::json>(&call.payload);
    if (!json) return unexpected("command " + call.command + " takes JSON arguments, not a byte payload");
    if (!json->is_object()) return unexpected("command " + call.command + " takes an object of named arguments");
    return json;
}

const nlohmann::json* find_member(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

Result<std::string> required_text(const CommandCall& call, const nlohmann::json& object, std::string_view key) {
    const auto* value = find_member(object, key);
    if (!value || value->is_null())
        return unexpected("command " + call.command + " missing required key " + std::string(key));
    if (!value->is_string()) return unexpected(invalid(call, key, "expected a string"));
    return value->get<std::string>();
}

Result<std::optional<std::string>> optional_text(const CommandCall& call, const nlohmann::json& object,
                                                 std::string_view key) {
    const auto* value = find_member(object, key);
    if (!value || value->is_null()) return std::optional<std::string>{};
    if (!value->is_string()) return unexpected(invalid(call, key, "expected a string"));
    return std::optional<std::string>(value->get<std::string>());
}

Result<std::optional<std::uint64_t>> optional_count(const CommandCall& call, const nlohmann::json& object,
                                                    std::string_view key) {
    const auto* value = find_member(object, key);
    if (!value || value->is_null()) return std::optional<std::uint64_t>{};
    // The library holds a parsed 5 as unsigned, but a 5 built from a signed C++ integer as signed,
    // so both forms are taken. -1 is refused, and so is 3.0: a floating-point number fails even
    // when it is whole.
    if (!value->is_number_unsigned()) {
        if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
            return std::optional<std::uint64_t>(static_cast<std::uint64_t>(value->get<std::int64_t>()));
        return unexpected(invalid(call, key, "expected a whole number from 0 up"));
    }
    return std::optional<std::uint64_t>(value->get<std::uint64_t>());
}

Result<std::uint64_t> required_count(const CommandCall& call, const nlohmann::json& object, std::string_view key) {
    auto count = optional_count(call, object, key);
    if (!count) return forward_error(count);
    // `count` has two layers: the Result fails on a wrong type, the optional inside is empty for a
    // missing or null key. This tests the optional and not the number, so a count of 0 is
    // accepted.
    if (!*count) return unexpected("command " + call.command + " missing required key " + std::string(key));
    return **count;
}

}  // namespace kelvara
