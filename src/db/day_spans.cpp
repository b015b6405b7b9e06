#include "db/day_spans.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include <date/date.h>

#include "support/unicode.h"

namespace kelvara {

namespace {

// Eight bytes from p, the first in the lowest bits whatever the machine.
std::uint64_t eight_bytes(const char* p) {
    std::uint64_t n = 0;
    std::memcpy(&n, p, 8);
    if constexpr (std::endian::native == std::endian::big) n = __builtin_bswap64(n);
    return n;
}

// The value of the digits at p .. p + count, or -1 when any is not a digit.
int digits_at(const char* p, std::size_t count) {
    int n = 0;
    for (const char* end = p + count; p != end; ++p) {
        const unsigned d = static_cast<unsigned char>(*p) - unsigned{'0'};
        if (d > 9) return -1;
        n = n * 10 + static_cast<int>(d);
    }
    return n;
}

// "HH:MM:SS" at p as seconds since midnight, or -1 when it is not that form
// or a field is out of range (an hour past 23, a minute past 59, a second past
// 60). Its eight bytes are checked and read at once: two times per block.
long long clock_at(const char* p) {
    constexpr std::uint64_t kDigitPlaces = 0xF0F0'00F0'F000'F0F0ULL;  // the high halves of bytes 0 1 3 4 6 7
    constexpr std::uint64_t kDigitHighs = 0x3030'0030'3000'3030ULL;   // each '0' .. '?'
    constexpr std::uint64_t kColons = 0x0000'3A00'003A'0000ULL;       // ':' at bytes 2 and 5
    const std::uint64_t clock = eight_bytes(p);
    // A byte from '0' to '?' plus 6 stays below '@' only when it is a digit.
    const bool form = (clock & kDigitPlaces) == kDigitHighs &&
                      ((clock + 0x0606'0006'0600'0606ULL) & kDigitPlaces) == kDigitHighs &&
                      (clock & 0x0000'FF00'00FF'0000ULL) == kColons;
    if (!form) return -1;
    const auto digit = [clock](int byte) { return static_cast<long long>((clock >> (8 * byte)) & 0x0F); };
    const long long hour = digit(0) * 10 + digit(1);
    const long long minute = digit(3) * 10 + digit(4);
    const long long second = digit(6) * 10 + digit(7);
    if (hour > 23 || minute > 59 || second > 60) return -1;
    return hour * 3'600 + minute * 60 + second;
}

}  // namespace

// A time in the form the store writes ("2025-03-04T09:15:02.123+00:00": a
// fraction of 3, 6 or 9 digits or none, always "+00:00") is read here, with the
// date worked out once for the many times that share it; any other text, or
// one whose fields are out of the ordinary, is left to parse_time. Both read a
// text as the same instant. (A flag and a place rather than an optional: the
// optional went back through the stack, and reading it there stalled.)
bool DaySpans::read_time(std::string_view text, Instant& out) {
    const std::size_t n = text.size();
    const char* t = text.data();
    // The date's dashes are checked on every text, not only when its date is
    // new: a text of NULs would otherwise match the empty kept date.
    const bool store_form = (n == 25 || n == 29 || n == 32 || n == 35) && t[4] == '-' && t[7] == '-' && t[10] == 'T' &&
                            (n == 25 || t[19] == '.') && std::memcmp(t + n - 6, "+00:00", 6) == 0;
    const long long clock = store_form ? clock_at(t + 11) : -1;
    const std::size_t fraction_digits = n == 25 ? 0 : n - 26;
    const int fraction = clock >= 0 ? digits_at(t + 20, fraction_digits) : -1;
    std::uint64_t date_head = 0;
    std::uint16_t date_tail = 0;
    if (fraction >= 0) {
        std::memcpy(&date_head, t, 8);
        std::memcpy(&date_tail, t + 8, 2);
    }
    bool known_date = fraction >= 0 && date_head == last_date_head_ && date_tail == last_date_tail_;
    if (fraction >= 0 && !known_date) {
        const int year = digits_at(t, 4);
        const int month = digits_at(t + 5, 2);
        const int day = digits_at(t + 8, 2);
        // Within these years every instant of the day fits in nanoseconds.
        if (year >= 1970 && year <= 2261 && month >= 0 && day >= 0) {
            const date::year_month_day ymd{date::year{year}, date::month{static_cast<unsigned>(month)},
                                           date::day{static_cast<unsigned>(day)}};
            if (ymd.ok()) {
                last_date_head_ = date_head;
                last_date_tail_ = date_tail;
                last_midnight_ = (date::sys_days{ymd} - date::sys_days{}).count() * 86'400LL;
                known_date = true;
            }
        }
    }
    if (!known_date) {
        auto parsed = parse_time(text);
        if (!parsed) return false;
        out = *parsed;
        return true;
    }
    long long nanos = fraction;
    for (std::size_t scaled = fraction_digits; scaled < 9; scaled += 3) nanos *= 1000;
    const long long seconds = last_midnight_ + clock;
    out = Instant(std::chrono::nanoseconds(seconds * 1'000'000'000LL + nanos));
    return true;
}

DaySpans::NameKey DaySpans::name_key(std::string_view name) {
    NameKey key;
    key.size = name.size();
    if (name.size() >= 8) {
        std::memcpy(&key.head, name.data(), 8);
        std::memcpy(&key.tail, name.data() + name.size() - 8, 8);
    } else if (name.size() >= 4) {
        // Its first and last four bytes, which overlap.
        std::uint32_t first = 0;
        std::uint32_t last = 0;
        std::memcpy(&first, name.data(), 4);
        std::memcpy(&last, name.data() + name.size() - 4, 4);
        key.head = (std::uint64_t{first} << 32) | last;
    } else {
        for (const char c : name) key.head = (key.head << 8) | static_cast<unsigned char>(c);
    }
    return key;
}

// A cheap hash of a name's key. The table takes its low bits, which a product
// makes from the factors' low bits alone (the last letters' low bits, for many
// names): the high half is folded in so that every byte counts.
std::size_t DaySpans::name_hash(const NameKey& key) {
    std::uint64_t h = ((key.head * 0x9E3779B97F4A7C15ULL) ^ (key.tail + key.size)) * 0xC2B2AE3D27D4EB4FULL;
    h ^= h >> 32;
    return static_cast<std::size_t>(h ^ (h >> 17));
}

std::uint32_t DaySpans::app_of(std::string_view stored) {
    if (stored_count_ * 2 >= stored_names_.size()) {
        std::vector<StoredName> old = std::move(stored_names_);
        stored_names_.assign(std::max<std::size_t>(32, old.size() * 2), StoredName{});
        for (StoredName& entry : old) {
            if (entry.app == kNoApp) continue;
            std::size_t slot = name_hash(entry.key) & (stored_names_.size() - 1);
            while (stored_names_[slot].app != kNoApp) slot = (slot + 1) & (stored_names_.size() - 1);
            stored_names_[slot] = std::move(entry);
        }
    }
    const NameKey key = name_key(stored);
    const std::size_t mask = stored_names_.size() - 1;
    std::size_t slot = name_hash(key) & mask;
    for (; stored_names_[slot].app != kNoApp; slot = (slot + 1) & mask) {
        const StoredName& known = stored_names_[slot];
        if (known.key == key &&
            (key.size <= 16 || std::memcmp(known.stored.data(), stored.data(), stored.size()) == 0))
            return known.app;
    }
    std::string name = is_valid_utf8(stored) ? std::string(stored) : to_valid_utf8(stored);
    // Two stored names that differ only in bytes that are not UTF-8 read as one.
    const auto same = std::find(apps.begin(), apps.end(), name);
    const auto app = static_cast<std::uint32_t>(same - apps.begin());
    if (same == apps.end()) apps.push_back(std::move(name));
    stored_names_[slot] = StoredName{key, std::string(stored), app};
    ++stored_count_;
    return app;
}

void DaySpans::add(std::string_view app_name, std::string_view start_time, std::string_view end_time) {
    Instant start;
    Instant end;
    if (!read_time(start_time, start) || !read_time(end_time, end)) return;
    spans.push_back(DaySpan{app_of(app_name), start, end});
}

}  // namespace kelvara
