/*
 * Turns scalars, states and records into compact JSON appended to the caller's string. The record
 * overloads pass through write_record, which walks the field table of the type and hands each
 * member to ObjectWriter; that calls write_json again, so nested records, lists and optionals
 * recurse through the same overload set. Text ends up in write_json_string, which settles UTF-8
 * validity before escaping. Nothing is buffered or rolled back: output order is simply call order.
 */
#include "records/json_forms.h"

#include <charconv>
#include <tuple>
#include <type_traits>

#include "records/json_fields.h"
#include "support/unicode.h"

namespace kelvara {

namespace {

// Copies unescaped runs whole instead of byte by byte; plain_from marks where the pending run
// starts. For a"b the quote at index 1 flushes a, sets plain_from to 2 and writes \", and the
// final append adds b.
void append_escaped(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::size_t plain_from = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative, pass for a control
        // character and index kHex out of range.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.substr(plain_from, i - plain_from));
        plain_from = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0x0f];
                break;
        }
    }
    // When the last byte was escaped, plain_from equals text.size(), for which substr returns an
    // empty view rather than throwing.
    out.append(text.substr(plain_from));
}

template <class Int>
void append_integer(std::string& out, Int value) {
    char buffer[24];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    (void)ec;  // 24 characters hold every 64-bit integer
    // to_chars writes no terminator, so end alone bounds the digits.
    out.append(buffer, end);
}

// Writes the members of one object: "," between them, the key, ":", the value.
class ObjectWriter {
public:
    // The opening brace is written here and the closing one by the destructor, so the writer's
    // scope must end before anything else is appended to out. No fields gives {}.
    explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
    // A copy would write a second closing brace.
    ObjectWriter(const ObjectWriter&) = delete;
    ObjectWriter& operator=(const ObjectWriter&) = delete;
    ~ObjectWriter() { out_ += '}'; }

    template <class T>
    ObjectWriter& field(std::string_view key, const T& value) {
        if (!first_) out_ += ',';
        first_ = false;
        // Keys are this program's own ASCII names; nothing in them needs escaping.
        out_ += '"';
        out_ += key;
        out_ += "\":";
        // The member's static type picks the overload, so an empty optional keeps its key and gets
        // null.
        write_json(out_, value);
        return *this;
    }

private:
    std::string& out_;
    bool first_ = true;
};

// A record as the object of its table's keys (json_fields.h), in their order.
template <JsonRecord R>
void write_record(std::string& out, const R& record) {
    static constexpr auto kFields = json_fields(JsonRecordOf<R>{});
    ObjectWriter object(out);
    // The comma fold runs left to right, which is what fixes the key order to the table's.
    std::apply(
        [&](const auto&... field) {
            (object.field(field.key, record.*std::remove_cvref_t<decltype(field)>::member), ...);
        },
        kFields);
}

}  // namespace

void write_json_string(std::string& out, std::string_view text) {
    out += '"';
    // Escaping passes bytes from 0x80 up through untouched, so ill-formed sequences have to be
    // replaced first.
    if (is_valid_utf8(text)) {
        append_escaped(out, text);
    } else {
        append_escaped(out, to_valid_utf8(text));
    }
    out += '"';
}

void write_json_null(std::string& out) { out += "null"; }
void write_json(std::string& out, bool value) { out += value ? "true" : "false"; }
void write_json(std::string& out, std::int64_t value) { append_integer(out, value); }
void write_json(std::string& out, std::uint64_t value) { append_integer(out, value); }
void write_json(std::string& out, std::uint32_t value) { append_integer(out, value); }
void write_json(std::string& out, std::string_view text) { write_json_string(out, text); }

// Each case must return; falling out of the switch would append a second string for the same
// value.
void write_json(std::string& out, PermissionState state) {
    switch (state) {
        case PermissionState::NotRequired: write_json_string(out, "not-required"); return;
        case PermissionState::AskedByTheSystem: write_json_string(out, "asked-by-the-system"); return;
        case PermissionState::Unavailable: write_json_string(out, "unavailable"); return;
    }
    write_json_string(out, "unavailable");  // not reached: every state is named above
}

void write_json(std::string& out, SecretStoreState state) {
    switch (state) {
        case SecretStoreState::Usable: write_json_string(out, "usable"); return;
        case SecretStoreState::Locked: write_json_string(out, "locked"); return;
        case SecretStoreState::Absent: write_json_string(out, "absent"); return;
    }
    write_json_string(out, "locked");  // not reached: every state is named above
}

// Written by hand because the keys depend on the kind: minutes appears for StartFocus alone, as in
// {"kind":"startFocus","minutes":25}. Each return closes the object through the destructor.
void write_json(std::string& out, const DeepLinkAction& a) {
    ObjectWriter object(out);
    switch (a.kind) {
        case DeepLinkAction::Kind::StartFocus:
            // The literal binds to the const char* overload; without that one, pointer-to-bool
            // conversion would beat string_view and write true.
            object.field("kind", "startFocus").field("minutes", a.minutes);
            return;
        case DeepLinkAction::Kind::OpenPrivacy:
            object.field("kind", "openPrivacy");
            return;
        case DeepLinkAction::Kind::Show:
            object.field("kind", "show");
            return;
    }
    object.field("kind", "show");  // not reached: every kind is named above
}

// A key added to a record's table appears in its output without a change here, provided its member
// type has a write_json overload.
void write_json(std::string& out, const ActivityBlock& block) { write_record(out, block); }
void write_json(std::string& out, const Project& project) { write_record(out, project); }
void write_json(std::string& out, const FocusRule& rule) { write_record(out, rule); }
void write_json(std::string& out, const FocusSession& session) { write_record(out, session); }
void write_json(std::string& out, const FocusDistraction& distraction) { write_record(out, distraction); }
void write_json(std::string& out, const TimeEntry& entry) { write_record(out, entry); }
void write_json(std::string& out, const TodaySummary& summary) { write_record(out, summary); }
void write_json(std::string& out, const TopApp& app) { write_record(out, app); }
void write_json(std::string& out, const DeviceInfo& info) { write_record(out, info); }
void write_json(std::string& out, const FirstRunInfo& info) { write_record(out, info); }
void write_json(std::string& out, const FirstRunPermission& permission) { write_record(out, permission); }
void write_json(std::string& out, const FocusState& state) { write_record(out, state); }
void write_json(std::string& out, const FocusWarning& warning) { write_record(out, warning); }
void write_json(std::string& out, const CurrentActivity& activity) { write_record(out, activity); }
void write_json(std::string& out, const PrivacyStatus& status) { write_record(out, status); }
void write_json(std::string& out, const PrivacyRule& rule) { write_record(out, rule); }

// read_focus_rules_text reads this array form through the same FocusRule table, so renaming a
// required key makes text stored earlier fail with a missing field.
std::string write_focus_rules_json(const std::vector<FocusRule>& rules) { return to_json_text(rules); }

}  // namespace kelvara
