#pragma once
// Facts about the computer this program runs on: its name, the OS version, the
// time zone, the user's language and the processor architecture of this build.
//
// Every source (environment, files, the zone database) is reached through
// HostSources, so the fallbacks between sources can be tried without changing
// the machine the tests run on.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <date/tz.h>

#include "platform/local_zone.h"

namespace kelvara {

struct HostSources {
    // The value of an environment variable; none when it is not set.
    std::function<std::optional<std::string>(const std::string& name)> env;
    // A whole file's bytes; none when it is missing or cannot be read.
    std::function<std::optional<std::string>(const std::filesystem::path& path)> read_file;
    // Whether the zone database knows this name.
    std::function<bool(const std::string& zone_name)> known_zone;
    // The name of the zone the system is set to; none when it has none.
    std::function<std::optional<std::string>()> system_zone_name;
};

// The running system's own sources.
const HostSources& system_host_sources();

// The computer's name: the first of the variables COMPUTERNAME and HOSTNAME and
// the file /etc/hostname that, trimmed of white space, is not empty; a variable
// or file that is not UTF-8 counts as empty. None when no source gives a name.
std::optional<std::string> host_name(const HostSources& host);

// The IANA name of the local time zone: TZ when it names a known zone (a leading
// ':' dropped), else the system's zone, else none. Never an empty text.
std::optional<std::string> time_zone_name(const HostSources& host);

// The local zone itself: TZ when it names a known zone or spells out POSIX zone
// rules (a fixed offset such as "<+03>-3"), else the system's zone, else UTC.
LocalZone local_time_zone(const HostSources& host);

// The running system's version as a short text, read from os-release(5): the
// field VERSION_ID ("12", "24.04", "6.1.2"); a version of three numbers is
// written "{major}.{minor}.{patch}". A rolling distribution without a version
// (BUILD_ID "rolling") is "Rolling Release"; "Unknown" when nothing tells.
std::string os_version(const HostSources& host);

// The processor architecture this program was built for ("x86_64", "aarch64").
std::string_view build_arch();

// The user's language as a BCP-47 tag ("en-US", "sr-Latn-RS"): the first of
// LC_ALL, LC_MESSAGES and LANG that is set and not empty, as the C library
// would choose it. None for the "C" and "POSIX" locales and for a value that
// does not name a language.
std::optional<std::string> user_locale(const HostSources& host);

// A POSIX locale name ("language[_territory][.codeset][@modifier]") as a
// BCP-47 tag. The codeset is dropped; the modifiers that name a script
// (latin, cyrillic, devanagari) become the tag's script, other modifiers are
// dropped. None when the name does not read as a language.
std::optional<std::string> posix_locale_to_bcp47(std::string_view name);

// Reads the KEY=value lines of an os-release file, with its shell-style quoting.
// Exposed for the tests; unknown or malformed lines are skipped.
std::optional<std::string> os_release_field(std::string_view file_text, std::string_view key);

}  // namespace kelvara
