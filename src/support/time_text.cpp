#include "support/time_text.h"

#include <date/date.h>

#include <array>
#include <cstdio>

namespace kelvara {

using std::chrono::nanoseconds;
using std::chrono::seconds;

Instant now_utc() {
    return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now());
}

std::string format_time(Instant t) {
    const auto day = date::floor<date::days>(t);
    const date::year_month_day ymd{day};
    const auto in_day = t - day;
    const auto secs = std::chrono::duration_cast<seconds>(in_day);
    const long long frac = (in_day - secs).count();
    const long long s = secs.count();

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

    // A leap second (:60) reads as the first instant of the next minute.
    const Instant t = date::sys_days{ymd} + std::chrono::hours{hour} + std::chrono::minutes{minute} +
                      seconds{second} + nanoseconds{frac} - std::chrono::minutes{offset_minutes};
    return t;
}

long long whole_seconds_between(Instant a, Instant b) {
    return std::chrono::duration_cast<seconds>(b - a).count();
}

}  // namespace kelvara
