#include "support/time_text.h"

#include <date/date.h>

#include <array>
#include <cstdio>

namespace kelvara {

using std::chrono::nanoseconds;
using std::chrono::seconds;

namespace {

constexpr long long kNanosPerSecond = 1'000'000'000;

// t as whole seconds since the epoch (rounded down) and the nanoseconds past them.
void split_seconds(Instant t, long long& secs, long long& nanos) {
    const long long count = t.time_since_epoch().count();
    secs = count / kNanosPerSecond;
    nanos = count % kNanosPerSecond;
    if (nanos < 0) {
        nanos += kNanosPerSecond;
        secs -= 1;
    }
}

}  // namespace

Instant now_utc() {
    return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now());
}

std::string format_time(Instant t) {
    // Split in whole integers: chrono's own floor would turn the first day of
    // the range (which begins after its midnight) into nanoseconds and overflow.
    long long s_epoch = 0;
    long long frac = 0;
    split_seconds(t, s_epoch, frac);
    const auto day = date::floor<date::days>(date::sys_seconds{seconds{s_epoch}});
    const date::year_month_day ymd{day};
    const long long s = (date::sys_seconds{seconds{s_epoch}} - day).count();

    std::array<char, 64> buf{};
    int n = std::snprintf(buf.data(), buf.size(), "%04d-%02u-%02uT%02lld:%02lld:%02lld", int{ymd.year()},
                          unsigned{ymd.month()}, unsigned{ymd.day()}, s / 3600, (s / 60) % 60, s % 60);
    std::string out(buf.data(), static_cast<size_t>(n));
    if (frac != 0) {
        if (frac % 1'000'000 == 0) {
            n = std::snprintf(buf.data(), buf.size(), ".%03lld", frac / 1'000'000);
        } else if (frac % 1'000 == 0) {
            n = std::snprintf(buf.data(), buf.size(), ".%06lld", frac / 1'000);
        } else {
            n = std::snprintf(buf.data(), buf.size(), ".%09lld", frac);
        }
        out.append(buf.data(), static_cast<size_t>(n));
    }
    out += "+00:00";
    return out;
}

namespace {

class Cursor {
public:
    explicit Cursor(std::string_view s) : s_(s) {}
    bool digits(size_t count, int& out) {
        if (s_.size() - pos_ < count) return false;
        int v = 0;
        for (size_t i = 0; i < count; ++i) {
            const char c = s_[pos_ + i];
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
        }
        pos_ += count;
        out = v;
        return true;
    }
    bool take(char c) {
        if (pos_ < s_.size() && s_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    bool take_any(std::string_view set, char& got) {
        if (pos_ < s_.size() && set.find(s_[pos_]) != std::string_view::npos) {
            got = s_[pos_++];
            return true;
        }
        return false;
    }
    bool peek_digit() const { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; }
    char next() { return s_[pos_++]; }
    bool done() const { return pos_ == s_.size(); }

private:
    std::string_view s_;
    size_t pos_ = 0;
};

}  // namespace

Result<Instant> parse_time(std::string_view text) {
    Cursor c(text);
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    char sep = 0;
    if (!c.digits(4, year) || !c.take('-') || !c.digits(2, month) || !c.take('-') || !c.digits(2, day))
        return unexpected("input contains invalid characters");
    if (!c.take_any("Tt ", sep)) return unexpected("input contains invalid characters");
    if (!c.digits(2, hour) || !c.take(':') || !c.digits(2, minute) || !c.take(':') || !c.digits(2, second))
        return unexpected("input contains invalid characters");

    long long frac = 0;
    if (c.take('.')) {
        if (!c.peek_digit()) return unexpected("input contains invalid characters");
        int scale = 100'000'000;
        while (c.peek_digit()) {
            const int d = c.next() - '0';
            if (scale > 0) {
                frac += static_cast<long long>(d) * scale;
                scale /= 10;
            }
        }
    }

    int offset_minutes = 0;
    char z = 0;
    if (c.take_any("Zz", z)) {
        offset_minutes = 0;
    } else {
        char sign = 0;
        int oh = 0, om = 0;
        if (!c.take_any("+-", sign) || !c.digits(2, oh) || !c.take(':') || !c.digits(2, om))
            return unexpected("input contains invalid characters");
        if (oh > 23 || om > 59) return unexpected("input is out of range");
        offset_minutes = (sign == '-' ? -1 : 1) * (oh * 60 + om);
    }
    if (!c.done()) return unexpected("trailing input");

    const date::year_month_day ymd{date::year{year}, date::month{static_cast<unsigned>(month)},
                                   date::day{static_cast<unsigned>(day)}};
    if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return unexpected("input is out of range");

    // Counted in seconds first, which hold every year of the text form; only an
    // instant that nanoseconds can hold becomes one. A leap second (:60) reads
    // as the first instant of the next minute.
    long long secs = (date::sys_days{ymd} - date::sys_days{}).count() * 86'400LL + hour * 3'600LL + minute * 60LL +
                     second - offset_minutes * 60LL;
    // Before 1970 the fraction counts back from the next second, or the lowest
    // instant's whole seconds alone would not fit.
    if (secs < 0 && frac > 0) {
        secs += 1;
        frac -= kNanosPerSecond;
    }
    long long count = 0;
    if (__builtin_mul_overflow(secs, kNanosPerSecond, &count) || __builtin_add_overflow(count, frac, &count))
        return unexpected(std::string(kTimeOutOfRange));
    return Instant(nanoseconds{count});
}

long long whole_seconds_between(Instant a, Instant b) {
    // In seconds and nanoseconds apart: b - a itself overflows for instants
    // more than 292 years apart.
    long long sa = 0, na = 0, sb = 0, nb = 0;
    split_seconds(a, sa, na);
    split_seconds(b, sb, nb);
    const long long secs = sb - sa;
    const long long nanos = nb - na;
    if (secs > 0 && nanos < 0) return secs - 1;
    if (secs < 0 && nanos > 0) return secs + 1;
    return secs;
}

}  // namespace kelvara
