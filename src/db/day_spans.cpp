#include "db/day_spans.h"

#include <algorithm>
#include <cstring>

#include <date/date.h>

#include "support/unicode.h"

namespace kelvara {

namespace {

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

}  // namespace

// A time in the form the store writes ("2025-03-04T09:15:02.123+00:00": a
// fraction of 3, 6 or 9 digits or none, always "+00:00") is read here, with the
// date worked out once for the many times that share it; any other text, or
// one whose fields are out of the ordinary, is left to parse_time. Both read a
// text as the same instant.
std::optional<Instant> DaySpans::read_time(std::string_view text) {
    const std::size_t n = text.size();
    const char* t = text.data();
    const std::size_t fraction_digits = n == 25 ? 0 : n - 26;
    const bool store_form = (n == 25 || n == 29 || n == 32 || n == 35) && t[4] == '-' && t[7] == '-' &&
                            t[10] == 'T' && t[13] == ':' && t[16] == ':' && (n == 25 || t[19] == '.') &&
                            t[n - 6] == '+' && t[n - 5] == '0' && t[n - 4] == '0' && t[n - 3] == ':' &&
                            t[n - 2] == '0' && t[n - 1] == '0';
    const int hour = store_form ? digits_at(t + 11, 2) : -1;
    const int minute = store_form ? digits_at(t + 14, 2) : -1;
    const int second = store_form ? digits_at(t + 17, 2) : -1;
    const int fraction = store_form ? digits_at(t + 20, fraction_digits) : -1;
    std::uint64_t date_head = 0;
    std::uint16_t date_tail = 0;
    if (store_form) {
        std::memcpy(&date_head, t, 8);
        std::memcpy(&date_tail, t + 8, 2);
    }
    bool known_date = store_form && date_head == last_date_head_ && date_tail == last_date_tail_;
    if (store_form && !known_date) {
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
    if (!known_date || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 60 ||
        fraction < 0) {
        auto parsed = parse_time(text);
        if (!parsed) return std::nullopt;
        return *parsed;
    }
    long long nanos = fraction;
    for (std::size_t scaled = fraction_digits; scaled < 9; scaled += 3) nanos *= 1000;
    const long long seconds = last_midnight_ + hour * 3'600LL + minute * 60LL + second;
    return Instant(std::chrono::nanoseconds(seconds * 1'000'000'000LL + nanos));
}

DaySpans::NameKey DaySpans::name_key(std::string_view name) {
    NameKey key;
    key.size = name.size();
    if (name.size() >= 8) {
        std::memcpy(&key.head, name.data(), 8);
        std::memcpy(&key.tail, name.data() + name.size() - 8, 8);
    } else {
        for (const char c : name) key.head = (key.head << 8) | static_cast<unsigned char>(c);
    }
    return key;
}

// A cheap hash of a name's key.
std::size_t DaySpans::name_hash(const NameKey& key) {
    return static_cast<std::size_t>(((key.head * 0x9E3779B97F4A7C15ULL) ^ (key.tail + key.size)) *
                                    0xC2B2AE3D27D4EB4FULL);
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
    const auto start = read_time(start_time);
    const auto end = read_time(end_time);
    if (!start || !end) return;
    spans.push_back(DaySpan{app_of(app_name), *start, *end});
}

}  // namespace kelvara
