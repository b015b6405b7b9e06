/*
 * Answers each "plugin:os|" command with one JSON value, taken either from constants chosen at
 * compile time or from the host facts read through host_. The branches only fill `answer`; the
 * single resolve at the end sends it.
 */
#include "shell/os_facts/os_facts.h"

#include "shell/core/app.h"

#include <nlohmann/json.hpp>

namespace kelvara {

namespace {

struct SystemKind {
    std::string_view family;
    std::string_view os_type;
    std::string_view platform;
    std::string_view exe_extension;
};

#ifdef _WIN32
constexpr SystemKind kSystem{"windows", "windows", "windows", "exe"};
#else
constexpr SystemKind kSystem{"unix", "linux", "linux", ""};
#endif

// An absent fact becomes JSON null, not an empty string, so the page can tell "unknown" from
// "empty".
nlohmann::json text_or_null(const std::optional<std::string>& text) {
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace

bool OsFactsExtension::handle_command(App&, CommandCall& call) {
    constexpr std::string_view kPrefix = "plugin:os|";
    if (!call.command.starts_with(kPrefix)) return false;
    const std::string_view operation = std::string_view(call.command).substr(kPrefix.size());
    // Starts as JSON null; each known operation assigns it before it is sent.
    nlohmann::json answer;
    if (operation == "arch") {
        answer = build_arch();
    } else if (operation == "exe_extension") {
        answer = kSystem.exe_extension;
    } else if (operation == "family") {
        answer = kSystem.family;
    } else if (operation == "locale") {
        answer = text_or_null(user_locale(host_));
    } else if (operation == "os_type") {
        answer = kSystem.os_type;
    } else if (operation == "platform") {
        answer = kSystem.platform;
    } else if (operation == "version") {
        answer = os_version(host_);
    } else if (operation == "hostname") {
        answer = text_or_null(host_name(host_));
    } else {
        // Leaves before the resolve, so an unknown operation sends no reply from here.
        return false;
    }
    call.reply.resolve(answer);
    return true;
}

}  // namespace kelvara
