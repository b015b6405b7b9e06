#pragma once
// The command table as data: for every command, in the table's order, its name,
// the arguments it takes (key, kind, required), the form of its reply, whether
// its body can answer an error text and whether it runs off the main thread.
// The listing is made from the same rows the dispatcher serves, so the two
// cannot disagree; the page's typed command module is checked against its JSON
// text (committed as web/src/lib/native/command_table.json, rewritten by
// scripts/command-table).
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "commands/args.h"
#include "records/records.h"
#include "support/result.h"

namespace kelvara {

struct CommandListing {
    std::string_view name;
    std::vector<arg::Listing> args;
    // "null", "boolean", "integer", "string", a record name, "X|null", "X[]";
    // "never" for a command whose caller gets no answer (quit_app).
    std::string reply;
    // The body can answer an error text of its own (taking the arguments and
    // the shared state can fail for every command, which the page's bridge
    // covers anyway).
    bool fails = false;
    // Runs off the main thread (only refresh_privacy_rules).
    bool async = false;
};

// Every command, in the order of the table.
const std::vector<CommandListing>& command_listing();

// The listing as JSON text: {"commands":[...]}, 2-space indent, trailing newline.
std::string command_listing_json();

// ---------------------------------------------------------------------------
// Reply forms from the bodies' value types.

// The name a record has on the page; a record without one cannot be a reply.
template <class T>
inline constexpr std::string_view kRecordName{};
template <>
inline constexpr std::string_view kRecordName<ActivityBlock>{"ActivityBlock"};
template <>
inline constexpr std::string_view kRecordName<PrivacyRule>{"PrivacyRule"};
template <>
inline constexpr std::string_view kRecordName<PrivacyStatus>{"PrivacyStatus"};
template <>
inline constexpr std::string_view kRecordName<TimeEntry>{"TimeEntry"};
template <>
inline constexpr std::string_view kRecordName<Project>{"Project"};
template <>
inline constexpr std::string_view kRecordName<FocusRule>{"FocusRule"};
template <>
inline constexpr std::string_view kRecordName<FocusSession>{"FocusSession"};
template <>
inline constexpr std::string_view kRecordName<FocusDistraction>{"FocusDistraction"};
template <>
inline constexpr std::string_view kRecordName<CurrentActivity>{"CurrentActivity"};
template <>
inline constexpr std::string_view kRecordName<FocusState>{"FocusState"};
template <>
inline constexpr std::string_view kRecordName<TodaySummary>{"TodaySummary"};
template <>
inline constexpr std::string_view kRecordName<DeviceInfo>{"DeviceInfo"};
template <>
inline constexpr std::string_view kRecordName<FirstRunInfo>{"FirstRunInfo"};
template <>
inline constexpr std::string_view kRecordName<SecretStoreState>{"SecretStoreState"};

template <class T>
struct ReplyForm {
    static std::string text() {
        if constexpr (std::is_void_v<T>) {
            return "null";
        } else if constexpr (std::is_same_v<T, bool>) {
            return "boolean";
        } else if constexpr (std::is_integral_v<T>) {
            return "integer";
        } else if constexpr (std::is_same_v<T, std::string>) {
            return "string";
        } else {
            static_assert(!kRecordName<T>.empty(), "a reply record needs its page name");
            return std::string(kRecordName<T>);
        }
    }
    static constexpr bool fails = false;
};
template <class T>
struct ReplyForm<std::optional<T>> {
    static std::string text() { return ReplyForm<T>::text() + "|null"; }
    static constexpr bool fails = false;
};
template <class T>
struct ReplyForm<std::vector<T>> {
    static std::string text() { return ReplyForm<T>::text() + "[]"; }
    static constexpr bool fails = false;
};
template <class T, class E>
struct ReplyForm<Result<T, E>> {
    static std::string text() { return ReplyForm<T>::text(); }
    static constexpr bool fails = true;
};

}  // namespace kelvara
