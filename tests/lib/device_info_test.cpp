#include "lib/device_info.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>

#include "platform/host_facts.h"
#include "support/time_text.h"
#include "testing/fake_host.h"

namespace kelvara {
namespace {

using testing::FakeHost;

TEST(DeviceInfo, TakesTheFirstNameSourceThatIsNotBlank) {
    const std::string bad_utf8 = "host\xC3";
    struct Case {
        const char* label;
        std::map<std::string, std::string> env;
        std::map<std::string, std::string> files;
        const char* name;
    } cases[] = {
        {"COMPUTERNAME first", {{"COMPUTERNAME", "desk"}, {"HOSTNAME", "other"}}, {{"/etc/hostname", "file\n"}},
         "desk"},
        {"COMPUTERNAME of two blanks falls to HOSTNAME, trimmed",
         {{"COMPUTERNAME", "  "}, {"HOSTNAME", " laptop\t"}}, {}, "laptop"},
        {"the file, trimmed of its newline", {}, {{"/etc/hostname", "workstation\n"}}, "workstation"},
        {"a value that is not UTF-8 counts as empty",
         {{"COMPUTERNAME", bad_utf8}, {"HOSTNAME", bad_utf8}}, {{"/etc/hostname", "from-file"}}, "from-file"},
        {"Unicode blanks are blanks", {{"HOSTNAME", "\u00A0\u2003"}}, {{"/etc/hostname", "\u3000named\u3000\n"}},
         "named"},
        {"names keep their inner spaces and letters", {{"HOSTNAME", "Ana's Laptöp"}}, {}, "Ana's Laptöp"},
        {"no source at all", {}, {}, "Kelvara Time on Linux"},
        {"only blanks everywhere", {{"COMPUTERNAME", ""}, {"HOSTNAME", " "}}, {{"/etc/hostname", "\n\n"}},
         "Kelvara Time on Linux"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FakeHost host{c.env, c.files, std::nullopt};
        EXPECT_EQ(get_device_info(host.sources(), linux_platform_texts()).name, c.name);
    }
    // A Windows build names itself after Windows.
    EXPECT_EQ(get_device_info(FakeHost{}.sources(), windows_platform_texts()).name, "Kelvara Time on Windows");
}

TEST(DeviceInfo, TimeZoneComesFromTzThenTheSystemThenNone) {
    using std::chrono::minutes;
    // Offsets in mid-January, which no edition of the zone database disputes
    // for these zones.
    struct Case {
        std::optional<std::string> tz;
        std::optional<std::string> system;
        std::optional<std::string> expected;
        minutes offset;  // of the local zone that cuts the day
    } cases[] = {
        {"Europe/Berlin", "Asia/Kolkata", "Europe/Berlin", minutes{60}},
        {":America/Havana", "Asia/Kolkata", "America/Havana", minutes{-300}},
        {"Not/AZone", "Asia/Kolkata", "Asia/Kolkata", minutes{330}},
        {":/etc/localtime", "Asia/Kolkata", "Asia/Kolkata", minutes{330}},
        {"", "Asia/Kolkata", "Asia/Kolkata", minutes{330}},
        {":", "Asia/Kolkata", "Asia/Kolkata", minutes{330}},
        {std::nullopt, "Asia/Kolkata", "Asia/Kolkata", minutes{330}},
        {std::nullopt, "", std::nullopt, minutes{0}},
        {std::nullopt, std::nullopt, std::nullopt, minutes{0}},
        {"Not/AZone", std::nullopt, std::nullopt, minutes{0}},
        // POSIX rules that name no zone keep the clock on their own offset;
        // they carry no IANA name.
        {"<+03>-3", "Europe/Berlin", "Europe/Berlin", minutes{180}},
        {"<-0930>9:30", "Europe/Berlin", "Europe/Berlin", minutes{-570}},
        {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", std::nullopt, std::nullopt, minutes{660}},
        // A leading ':' names a file; summer time without its rules is left to
        // the C library's own file: both fall back to the system's zone.
        {":<+03>-3", "Europe/Berlin", "Europe/Berlin", minutes{60}},
        {"ABC-3XYZ", "Europe/Berlin", "Europe/Berlin", minutes{60}},
        {"<+03>-3junk", "Europe/Berlin", "Europe/Berlin", minutes{60}},
        {"ABC-25", "Europe/Berlin", "Europe/Berlin", minutes{60}},
        {"ABC-3XYZ,M13.1.0,M4.1.0", "Europe/Berlin", "Europe/Berlin", minutes{60}},
        {"AB\xC3\xA9" "C-3", "Europe/Berlin", "Europe/Berlin", minutes{60}},
    };
    const auto january = date::sys_days{date::year{2026} / date::January / 15} + std::chrono::hours{12};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tz.value_or("(TZ not set)"));
        FakeHost host;
        if (c.tz) host.set_env("TZ", *c.tz);
        host.set_system_zone(c.system);
        EXPECT_EQ(get_device_info(host.sources()).timezone, c.expected);
        const LocalZone local = local_time_zone(host.sources());
        EXPECT_EQ(local.to_local(january) - date::local_seconds{january.time_since_epoch()}, c.offset);
    }
}

// The day must be cut where the C library's clock says midnight is: with TZ
// spelling out rules, the program's local zone and localtime() agree.
TEST(DeviceInfo, LocalZoneKeepsTheClockOfAPosixTzValue) {
    const std::optional<std::string> saved =
        std::getenv("TZ") ? std::optional<std::string>(std::getenv("TZ")) : std::nullopt;  // NOLINT(concurrency-mt-unsafe)
    const char* values[] = {"<+03>-3", "<-0930>9:30", "CET-1CEST,M3.5.0,M10.5.0/3",
                            "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", "EST5EDT,M3.2.0,M11.1.0"};
    const char* instants[] = {"2026-01-15T12:00:00Z", "2026-03-29T00:59:59Z", "2026-03-29T01:00:00Z",
                              "2026-07-01T23:30:00Z", "2026-10-03T15:45:00Z", "2026-11-01T05:59:59Z",
                              "2026-11-01T06:00:00Z"};
    for (const char* value : values) {
        SCOPED_TRACE(value);
        ASSERT_EQ(setenv("TZ", value, 1), 0);  // NOLINT(concurrency-mt-unsafe)
        tzset();
        const LocalZone local = local_time_zone(system_host_sources());
        for (const char* text : instants) {
            SCOPED_TRACE(text);
            const auto t = date::floor<std::chrono::seconds>(parse_time(text).value());
            const std::time_t c_time = std::chrono::system_clock::to_time_t(t);
            std::tm parts{};
            ASSERT_NE(localtime_r(&c_time, &parts), nullptr);
            EXPECT_EQ((local.to_local(t) - date::local_seconds{t.time_since_epoch()}).count(), parts.tm_gmtoff);
        }
    }
    if (saved) {
        setenv("TZ", saved->c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
    } else {
        unsetenv("TZ");  // NOLINT(concurrency-mt-unsafe)
    }
    tzset();
}

TEST(DeviceInfo, OsVersionIsReadFromOsRelease) {
    struct Case {
        const char* label;
        std::map<std::string, std::string> files;
        const char* version;
    } cases[] = {
        {"Debian", {{"/etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\n"}}, "12"},
        {"Ubuntu keeps its leading zero", {{"/etc/os-release", "NAME=Ubuntu\nVERSION_ID=\"24.04\"\n"}}, "24.04"},
        {"three numbers", {{"/etc/os-release", "VERSION_ID=3.20.01\n"}}, "3.20.1"},
        {"single quotes, comments and blanks",
         {{"/etc/os-release", "# comment\n\n  VERSION_ID='41'  \nVERSION_ID_LIKE=9\n"}}, "41"},
        {"the vendor copy when /etc has none", {{"/usr/lib/os-release", "VERSION_ID=\"15.6\"\n"}}, "15.6"},
        {"a rolling release", {{"/etc/os-release", "NAME=\"Arch Linux\"\nBUILD_ID=rolling\n"}}, "Rolling Release"},
        {"no version in the file", {{"/etc/os-release", "NAME=\"Debian GNU/Linux\"\n"}}, "Unknown"},
        {"an open quote is not a value", {{"/etc/os-release", "VERSION_ID=\"12\n"}}, "Unknown"},
        {"no file", {}, "Unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FakeHost host{{}, c.files, std::nullopt};
        EXPECT_EQ(get_device_info(host.sources()).os_version, c.version);
    }
    EXPECT_EQ(os_release_field("A=\"x \\\"y\\\" \\$z \\n\"\n", "A"), "x \"y\" $z \\n");
    EXPECT_EQ(os_release_field("A=one\nA=two\n", "A"), "two");
}

TEST(DeviceInfo, CarriesTheFixedFactsOfThisBuild) {
    FakeHost host{{{"HOSTNAME", "desk"}}, {{"/etc/os-release", "VERSION_ID=12\n"}}, "Europe/Berlin"};
    const DeviceInfo expected{"desk", "Linux", "Europe/Berlin", "0.5.0", "12", std::string(build_arch())};
    EXPECT_EQ(get_device_info(host.sources()), expected);
#if defined(__x86_64__)
    EXPECT_EQ(build_arch(), "x86_64");
#endif
}

TEST(DeviceInfo, ReadsTheRunningSystemWithoutFailing) {
    const DeviceInfo info = get_device_info();
    EXPECT_FALSE(info.name.empty());
    EXPECT_FALSE(info.os_version.empty());
    if (info.timezone) {
        EXPECT_FALSE(info.timezone->empty());
    }
}

TEST(FirstRunInfo, ListsTheAbilitiesAndFactsAsTheFirstRunScreenShowsThem) {
    const FirstRunInfo info = get_first_run_info(std::filesystem::path("/home/ana/.local/share/com.timekelvara.desktop"),
                                                 linux_platform_texts());
    EXPECT_EQ(info.os, "Linux");
    EXPECT_EQ(info.database_path, "/home/ana/.local/share/com.timekelvara.desktop/activity.db");
    ASSERT_EQ(info.permissions.size(), 2u);
    EXPECT_EQ(info.permissions[0].key, "foreground-window");
    EXPECT_EQ(info.permissions[0].name, "Read the active window");
    EXPECT_EQ(info.permissions[1].key, "idle");
    EXPECT_EQ(info.permissions[1].name, "Notice when you step away");
    for (const auto& p : info.permissions) {
        EXPECT_EQ(p.state, PermissionState::NotRequired);
        EXPECT_EQ(p.settings_url, std::nullopt);
        EXPECT_EQ(p.why.find("Windows"), std::string::npos) << p.why;
    }
    EXPECT_EQ(info.facts, (std::vector<std::string>{
                              "Everything is written to a file on this computer first: "
                              "/home/ana/.local/share/com.timekelvara.desktop/activity.db",
                              "Sync is additive and optional. Tracking, timers and focus sessions all work with no "
                              "connection.",
                              "Apps you exclude are dropped before anything is written to that file \xE2\x80\x94 not "
                              "hidden from a view afterwards.",
                              "Focus mode only warns you. It never closes an app, blocks a site, or changes a setting "
                              "on this computer.",
                              "Time is only counted while you are at the keyboard \xE2\x80\x94 a minute without input "
                              "closes the current block.",
                          }));
}

TEST(FirstRunInfo, WithoutADataDirectoryNamesTheFileInWords) {
    for (const auto& dir : {std::optional<std::filesystem::path>{}, std::optional<std::filesystem::path>{""}}) {
        const FirstRunInfo info = get_first_run_info(dir);
        EXPECT_EQ(info.database_path, "activity.db in this app's data folder");
        ASSERT_EQ(info.facts.size(), 5u);
        EXPECT_EQ(info.facts[0],
                  "Everything is written to a file on this computer first: activity.db in this app's data folder");
    }
}

TEST(FirstRunInfo, KeepsTheWindowsWordingForTheWindowsBuild) {
    const FirstRunInfo info = get_first_run_info(std::nullopt, windows_platform_texts());
    EXPECT_EQ(info.os, "Windows");
    ASSERT_EQ(info.permissions.size(), 2u);
    EXPECT_EQ(info.permissions[0].why,
              "Windows lets any app ask which window is in front, so there is nothing to grant. We read the app name "
              "and the window title, never anything inside the app.");
    EXPECT_EQ(info.permissions[1].why,
              "Uses the idle timer Windows already exposes \xE2\x80\x94 no permission, and no key logging. A minute "
              "without input closes the current block so lunch is not billed as work.");
}

}  // namespace
}  // namespace kelvara
