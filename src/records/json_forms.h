#pragma once
// The JSON forms of the records the page receives: compact, every key in its fixed
// order, absent values written as null. Writers append to `out` and never fail:
// text that is not valid UTF-8 is written with U+FFFD in place of each ill-formed
// sequence.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
void write_json(std::string& out, SecretStoreState state);

// One writer per record.
void write_json(std::string& out, const ActivityBlock& block);
void write_json(std::string& out, const Project& project);
void write_json(std::string& out, const FocusRule& rule);
void write_json(std::string& out, const FocusSession& session);
void write_json(std::string& out, const FocusDistraction& distraction);
void write_json(std::string& out, const TimeEntry& entry);
void write_json(std::string& out, const TodaySummary& summary);
void write_json(std::string& out, const TopApp& app);
void write_json(std::string& out, const DeepLinkAction& action);
void write_json(std::string& out, const DeviceInfo& info);
void write_json(std::string& out, const FirstRunInfo& info);
void write_json(std::string& out, const FirstRunPermission& permission);
void write_json(std::string& out, const FocusState& state);
void write_json(std::string& out, const FocusWarning& warning);
void write_json(std::string& out, const CurrentActivity& activity);
void write_json(std::string& out, const PrivacyStatus& status);
void write_json(std::string& out, const PrivacyRule& rule);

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
