#include "platform/host_facts.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <utility>

#include <unicode/uloc.h>

#include "support/unicode.h"

namespace kelvara {

namespace {

// Facts files are a few hundred bytes; a bound keeps a misplaced device node or
// a huge file from stalling a command that must answer at once.
constexpr std::streamsize kMaxFactsFileBytes = 1 << 20;

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text;
    std::array<char, 4096> buf{};
    while (in) {
        in.read(buf.data(), buf.size());
        text.append(buf.data(), static_cast<std::size_t>(in.gcount()));
        if (static_cast<std::streamsize>(text.size()) > kMaxFactsFileBytes) return std::nullopt;
    }
    if (in.bad()) return std::nullopt;
    return text;
}

std::optional<std::string> process_env(const std::string& name) {
    // The program changes its own environment only at its start, before any
    // other thread runs (shell/own_environment.h), so reading it is safe on
    // any thread.
    const char* value = std::getenv(name.c_str());  // NOLINT(concurrency-mt-unsafe)
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

bool zone_database_knows(const std::string& name) {
    try {
        return date::locate_zone(name) != nullptr;
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<std::string> system_zone() {
    // Reads the /etc/localtime link, else /etc/timezone; throws when neither
    // tells a zone.
    try {
        const date::time_zone* zone = date::current_zone();
        if (zone == nullptr) return std::nullopt;
        return zone->name();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A value that counts: valid UTF-8 and not only white space; trimmed.
std::optional<std::string> usable_name(const std::optional<std::string>& raw) {
    if (!raw || !is_valid_utf8(*raw)) return std::nullopt;
    const std::string_view trimmed = trim_unicode(*raw);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

bool is_key_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

std::string_view trim_ascii(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// The value part of one assignment, unquoted as the shell would; none when a
// quote is left open.
std::optional<std::string> unquote(std::string_view v) {
    std::string out;
    if (!v.empty() && v.front() == '\'') {
        const auto close = v.find('\'', 1);
        if (close == std::string_view::npos) return std::nullopt;
        return std::string(v.substr(1, close - 1));
    }
    if (!v.empty() && v.front() == '"') {
        for (std::size_t i = 1; i < v.size(); ++i) {
            const char c = v[i];
            if (c == '"') return out;
            if (c == '\\' && i + 1 < v.size()) {
                const char n = v[i + 1];
                // Inside double quotes only these lose their backslash.
                if (n == '"' || n == '\\' || n == '$' || n == '`') {
                    out += n;
                    ++i;
                    continue;
                }
            }
            out += c;
        }
        return std::nullopt;
    }
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '\\' && i + 1 < v.size()) ++i;
        out += v[i];
    }
    return out;
}

// "1.2.3" as three numbers; none for anything else.
std::optional<std::array<std::uint64_t, 3>> three_numbers(std::string_view text) {
    std::array<std::uint64_t, 3> parts{};
    const char* p = text.data();
    const char* end = text.data() + text.size();
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            if (p == end || *p != '.') return std::nullopt;
            ++p;
        }
        if (p == end || *p < '0' || *p > '9') return std::nullopt;
        const auto [next, ec] = std::from_chars(p, end, parts[i]);
        if (ec != std::errc{}) return std::nullopt;
        p = next;
    }
    if (p != end) return std::nullopt;
    return parts;
}

std::optional<std::string> read_os_release(const HostSources& host) {
    // os-release(5): /etc/os-release, else the vendor's copy.
    if (auto text = host.read_file("/etc/os-release")) return text;
    return host.read_file("/usr/lib/os-release");
}

}  // namespace

const HostSources& system_host_sources() {
    static const HostSources sources{process_env, read_small_file, zone_database_knows, system_zone};
    return sources;
}

std::optional<std::string> host_name(const HostSources& host) {
    for (const char* variable : {"COMPUTERNAME", "HOSTNAME"}) {
        if (auto name = usable_name(host.env(variable))) return name;
    }
    return usable_name(host.read_file("/etc/hostname"));
}

std::optional<std::string> time_zone_name(const HostSources& host) {
    if (auto tz = host.env("TZ")) {
        std::string_view name = *tz;
        if (!name.empty() && name.front() == ':') name.remove_prefix(1);
        if (!name.empty() && host.known_zone(std::string(name))) return std::string(name);
    }
    auto name = host.system_zone_name();
    if (!name || name->empty()) return std::nullopt;
    return name;
}

namespace {

const date::time_zone* database_zone(const std::optional<std::string>& name) {
    if (!name) return nullptr;
    try {
        return date::locate_zone(*name);
    } catch (const std::exception&) {
        return nullptr;
    }
}

}  // namespace

LocalZone local_time_zone(const HostSources& host) {
    // The C library keeps the clock on the rules of a TZ value that names no
    // zone file; the day is cut at that clock's midnight too.
    // A value with a leading ':' names a file, never rules.
    if (auto tz = host.env("TZ"); tz && !tz->empty() && tz->front() != ':' && !host.known_zone(*tz)) {
        if (auto rules = LocalZone::from_posix_tz(*tz)) return *rules;
    }
    return database_zone(time_zone_name(host));
}

std::optional<std::string> os_release_field(std::string_view file_text, std::string_view key) {
    std::optional<std::string> found;
    while (!file_text.empty()) {
        const auto nl = file_text.find('\n');
        std::string_view line = trim_ascii(file_text.substr(0, nl));
        file_text = nl == std::string_view::npos ? std::string_view{} : file_text.substr(nl + 1);
        if (line.empty() || line.front() == '#') continue;
        const auto eq = line.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        const std::string_view name = line.substr(0, eq);
        bool valid = true;
        for (char c : name) valid = valid && is_key_char(c);
        if (!valid || name != key) continue;
        // A later assignment overrides an earlier one, as when the shell sources it.
        if (auto value = unquote(line.substr(eq + 1))) found = std::move(value);
    }
    return found;
}

std::string os_version(const HostSources& host) {
    const auto text = read_os_release(host);
    if (!text) return "Unknown";
    const auto version = os_release_field(*text, "VERSION_ID");
    if (version && !version->empty() && *version != "rolling") {
        if (const auto n = three_numbers(*version)) {
            return std::to_string((*n)[0]) + "." + std::to_string((*n)[1]) + "." + std::to_string((*n)[2]);
        }
        return to_valid_utf8(*version);
    }
    const auto build = os_release_field(*text, "BUILD_ID");
    if ((version && *version == "rolling") || (build && *build == "rolling")) return "Rolling Release";
    return "Unknown";
}

std::optional<std::string> posix_locale_to_bcp47(std::string_view name) {
    std::string_view modifier;
    if (const auto at = name.find('@'); at != std::string_view::npos) {
        modifier = name.substr(at + 1);
        name = name.substr(0, at);
    }
    if (const auto dot = name.find('.'); dot != std::string_view::npos) name = name.substr(0, dot);
    if (name.empty() || name == "C" || name == "POSIX") return std::nullopt;
    // ICU's locale ids join the parts with '_', as POSIX names do; nothing
    // but ASCII letters, digits and '_' is handed on.
    for (char c : name)
        if (!is_key_char(c)) return std::nullopt;

    std::string id(name);
    // glibc writes a script as a modifier ("sr_RS@latin"); the tag carries it
    // after the language.
    static constexpr std::pair<std::string_view, std::string_view> kScripts[] = {
        {"latin", "Latn"}, {"cyrillic", "Cyrl"}, {"devanagari", "Deva"}};
    for (const auto& [word, script] : kScripts) {
        if (modifier != word) continue;
        const auto bar = id.find('_');
        std::string part = "_";
        part += script;
        id.insert(bar == std::string::npos ? id.size() : bar, part);
    }

    // Strict: a part that is no well-formed subtag is an error, not a guess.
    char tag[ULOC_FULLNAME_CAPACITY] = {};
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = uloc_toLanguageTag(id.c_str(), tag, sizeof tag, /*strict=*/1, &status);
    if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING || length <= 0) return std::nullopt;
    std::string result(tag, static_cast<std::size_t>(length));
    // ICU names an undetermined language "und": that is no answer.
    if (result == "und" || result.starts_with("und-")) return std::nullopt;
    return result;
}

std::optional<std::string> user_locale(const HostSources& host) {
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const auto value = host.env(variable);
        if (value && !value->empty()) return posix_locale_to_bcp47(*value);
    }
    return std::nullopt;
}

std::string_view build_arch() {
#if defined(__x86_64__) || defined(_M_X64)
    return "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
    return "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
    return "x86";
#elif defined(__arm__)
    return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    return "riscv64";
#elif defined(__powerpc64__)
    return "powerpc64";
#elif defined(__s390x__)
    return "s390x";
#else
    return "unknown";
#endif
}

}  // namespace kelvara
