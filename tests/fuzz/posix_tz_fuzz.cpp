// A TZ value from the environment: any bytes must either be refused or give a
// zone in which every instant reads as a local time that leads back to it
// (never a skipped time, and one of the offsets of a repeated one).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "platform/local_zone.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto zone = kelvara::LocalZone::from_posix_tz(text);
    if (!zone) return 0;
    using namespace std::chrono;
    // Instants around the turns of a few years and within them.
    for (const int year : {1970, 2024, 2026, 2100}) {
        const date::sys_seconds start = date::sys_days{date::year{year} / date::January / 1} - hours{30};
        for (int step = 0; step < 24 * 3; ++step) {
            const date::sys_seconds t = start + hours{127} * step + minutes{step * 7};
            const date::local_seconds local = zone->to_local(t);
            const date::local_info info = zone->get_info(local);
            FUZZ_CHECK(info.result != date::local_info::nonexistent);
            const bool first = date::sys_seconds{(local - info.first.offset).time_since_epoch()} == t;
            const bool second = info.result == date::local_info::ambiguous &&
                                date::sys_seconds{(local - info.second.offset).time_since_epoch()} == t;
            FUZZ_CHECK(first || second);
        }
    }
    return 0;
}
