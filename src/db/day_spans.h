#pragma once
// What the today summary reads of a day's blocks, apart from the rows they
// come from, so that the store can keep a day of them between calls.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/time_text.h"

namespace kelvara {

// What the today summary reads of a day's blocks: each block's application and
// its start and end, without the rest of the row. Applications are kept once
// each, by name (made valid UTF-8 like every text read here), and the spans
// refer to them by position.
struct DaySpan {
    std::uint32_t app = 0;  // position in DaySpans::apps
    Instant start;
    Instant end;
};
struct DaySpans {
    std::vector<std::string> apps;
    std::vector<DaySpan> spans;

    // Adds one block from its stored texts; a block whose start or end is not
    // an RFC 3339 time is left out (the summary counts it nowhere).
    void add(std::string_view app_name, std::string_view start_time, std::string_view end_time);

private:
    // Every name met so far as stored, to its position in apps: an open-addressed
    // table (a power of two long, at most half full), since this is asked once
    // per block and a day holds few applications. A name is found by its key,
    // its length and its first and last eight bytes, which is the whole name
    // up to sixteen bytes: most names are compared without memcmp.
    struct NameKey {
        std::uint64_t head = 0;
        std::uint64_t tail = 0;
        std::size_t size = 0;
        bool operator==(const NameKey&) const = default;
    };
    struct StoredName {
        NameKey key;
        std::string stored;
        std::uint32_t app = kNoApp;
    };
    static constexpr std::uint32_t kNoApp = UINT32_MAX;
    std::vector<StoredName> stored_names_;
    std::size_t stored_count_ = 0;
    // The date of the last time read in the store's own form, and its midnight
    // in seconds since 1970: the day's blocks share a date or two.
    std::uint64_t last_date_head_ = 0;  // its first eight characters
    std::uint16_t last_date_tail_ = 0;  // and its last two (zero: none yet)
    long long last_midnight_ = 0;

    // Reads a time into `out`; false when it is not an RFC 3339 time.
    bool read_time(std::string_view text, Instant& out);
    static NameKey name_key(std::string_view name);
    static std::size_t name_hash(const NameKey& key);
    std::uint32_t app_of(std::string_view stored);
};

}  // namespace kelvara
