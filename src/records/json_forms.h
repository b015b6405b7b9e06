#pragma once
// The JSON forms of the records the page receives: compact, every key in its fixed
// order, absent values written as null. Writers append to `out` and never fail:
// text that is not valid UTF-8 is written with U+FFFD in place of each ill-formed
// sequence.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "records/json_fields.h"
#include "records/records.h"

namespace kelvara {

// A JSON string: only the quotation mark, the reverse solidus and U+0000..U+001F
// are escaped; every other character is written as itself in UTF-8.
void write_json_string(std::string& out, std::string_view text);

// Scalars, as the replies of the commands use them.
void write_json_null(std::string& out);
void write_json(std::string& out, bool value);
void write_json(std::string& out, std::int64_t value);
void write_json(std::string& out, std::uint64_t value);
void write_json(std::string& out, std::uint32_t value);
void write_json(std::string& out, std::string_view text);
inline void write_json(std::string& out, const std::string& text) { write_json(out, std::string_view(text)); }
inline void write_json(std::string& out, const char* text) { write_json(out, std::string_view(text)); }
void write_json(std::string& out, PermissionState state);

void write_json(std::string& out, const DeepLinkAction& action);

// A list is an array in the list's own order; an empty list is [].
template <class T>
void write_json(std::string& out, const std::vector<T>& list) {
    out += '[';
    bool first = true;
    for (const T& element : list) {
        if (!first) out += ',';
        first = false;
        write_json(out, element);
    }
    out += ']';
}

// An optional value is its own form, or null when there is none.
template <class T>
void write_json(std::string& out, const std::optional<T>& value) {
    if (value) {
        write_json(out, *value);
    } else {
        write_json_null(out);
    }
}

// Writes the members of one object: "," between them, the key, ":", the value.
class JsonObjectWriter {
public:
    explicit JsonObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
    JsonObjectWriter(const JsonObjectWriter&) = delete;
    JsonObjectWriter& operator=(const JsonObjectWriter&) = delete;
    ~JsonObjectWriter() { out_ += '}'; }

    template <class T>
    JsonObjectWriter& field(std::string_view key, const T& value) {
        if (!first_) out_ += ',';
        first_ = false;
        // Keys are this program's own ASCII names; nothing in them needs escaping.
        out_ += '"';
        out_ += key;
        out_ += "\":";
        write_json(out_, value);
        return *this;
    }

private:
    std::string& out_;
    bool first_ = true;
};

// A record of json_fields.h: an object of its keys in the table's order.
template <JsonRecord R>
void write_json(std::string& out, const R& record) {
    JsonObjectWriter object(out);
    std::apply(
        [&](const auto&... field) {
            (object.field(field.key, record.*std::remove_cvref_t<decltype(field)>::member), ...);
        },
        json_fields(JsonRecordOf<R>{}));
}

// The whole JSON text of one value.
template <class T>
std::string to_json_text(const T& value) {
    std::string out;
    write_json(out, value);
    return out;
}

// The stored blocklist text: the compact array of the rules in their order.
std::string write_focus_rules_json(const std::vector<FocusRule>& rules);

}  // namespace kelvara
