// Dropping the page-table entries of clean file mappings: which mappings of a
// smaps text qualify, and, in this very process, that memory keeps its
// contents when they are dropped (a mapping chosen wrongly would come back
// zeroed or as the file's original bytes).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/linux/page_mappings.h"
#include "support/files.h"
#include "testing/temp_dir.h"

namespace kelvara {
namespace {

// One mapping in smaps form, with the lines the reader looks at and a few it skips.
std::string mapping(const std::string& header, int rss_kib, int anonymous_kib, const std::string& flags,
                    int swap_kib = 0, int private_dirty_kib = 0) {
    return header + "\nSize:                132 kB\nKernelPageSize:        4 kB\nRss:                 " +
           std::to_string(rss_kib) + " kB\nPss:                  10 kB\nPrivate_Dirty:        " +
           std::to_string(private_dirty_kib) + " kB\nAnonymous:            " + std::to_string(anonymous_kib) +
           " kB\nSwap:                 " + std::to_string(swap_kib) + " kB\nVmFlags: " + flags + "\n";
}

TEST(CleanFileMappings, OnlyUnwritableFileMappingsWithNoCopiedPages) {
    struct Case {
        std::string what;
        std::string smaps;
        bool dropped;
    };
    const std::vector<Case> cases = {
        {"library code", mapping("7f00aa000000-7f00aa010000 r-xp 00028000 fe:00 1234   /usr/lib/libc.so.6", 40, 0, "rd ex mr mw me sd"), true},
        {"read-only data", mapping("7f00aa010000-7f00aa020000 r--p 00000000 fe:00 1234   /usr/lib/libc.so.6", 8, 0, "rd mr mw me sd"), true},
        {"a freshly written program: dirty in the page cache, no copy",
         mapping("563179203000-56317939c000 r-xp 00011000 fe:00 99 /work/build/kelvara-time-headless", 1584, 0, "rd ex mr mw me dw", 0, 1584), true},
        {"a path with spaces", mapping("7f00ab000000-7f00ab001000 r--p 00000000 fe:00 77   /tmp/a b/c d.dat", 4, 0, "rd mr mw me"), true},
        {"relocated data made read-only: copied pages", mapping("7f00aa020000-7f00aa024000 r--p 001d4000 fe:00 1234   /usr/lib/libc.so.6", 16, 16, "rd mr mw me ac sd"), false},
        {"copied pages swapped out", mapping("7f00aa024000-7f00aa028000 r--p 001d8000 fe:00 1234   /usr/lib/libc.so.6", 4, 0, "rd mr mw me ac sd", 4), false},
        {"writable file data", mapping("7f00aa028000-7f00aa02a000 rw-p 001dc000 fe:00 1234   /usr/lib/libc.so.6", 8, 0, "rd wr mr mw me ac sd"), false},
        {"nothing resident", mapping("7f00aa030000-7f00aa040000 r--p 00000000 fe:00 1234   /usr/lib/libm.so.6", 0, 0, "rd mr mw me sd"), false},
        {"locked", mapping("7f00aa040000-7f00aa050000 r-xp 00000000 fe:00 1234   /usr/lib/libm.so.6", 64, 0, "rd ex mr mw me lo sd"), false},
        {"a driver's page frames", mapping("7f00aa050000-7f00aa051000 r--s 00000000 00:05 88   /dev/dri/card0", 4, 0, "rd sh mr mw me io pf"), false},
        {"anonymous memory", mapping("7f00ac000000-7f00ac100000 r--p 00000000 00:00 0 ", 1024, 0, "rd mr mw me ac"), false},
        {"the heap", mapping("563179e00000-56317a000000 rw-p 00000000 00:00 0                          [heap]", 1612, 1612, "rd wr mr mw me ac"), false},
        {"the vDSO", mapping("7ffd4a9f0000-7ffd4a9f2000 r-xp 00000000 00:00 0                          [vdso]", 8, 0, "rd ex mr mw me de sd"), false},
    };
    std::string all;
    std::vector<FileMapping> expected;
    for (const auto& c : cases) {
        const auto found = clean_file_mappings(c.smaps);
        EXPECT_EQ(found.size(), c.dropped ? 1u : 0u) << c.what;
        all += c.smaps;
        expected.insert(expected.end(), found.begin(), found.end());
    }
    // All in one text: each mapping is judged by its own lines.
    EXPECT_EQ(clean_file_mappings(all), expected);
    const auto code = clean_file_mappings(cases[0].smaps);
    ASSERT_EQ(code.size(), 1u);
    EXPECT_EQ(code[0], (FileMapping{0x7f00aa000000, 0x7f00aa010000, 40}));
}

// The kilobytes resident in the mapping that starts at `start`, from this process's smaps.
std::size_t resident_kib_at(const void* start) {
    const std::string smaps = read_whole_file("/proc/self/smaps");
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "%lx-", reinterpret_cast<unsigned long>(start));
    const std::size_t at = smaps.find(std::string("\n") + prefix);
    if (at == std::string::npos) return 0;
    const std::size_t rss = smaps.find("\nRss:", at + 1);
    return std::strtoul(smaps.c_str() + rss + 5, nullptr, 10);
}

TEST(CleanFileMappings, DroppingKeepsEveryByteThisProcessSees) {
    const long page = sysconf(_SC_PAGESIZE);
    const std::size_t size = static_cast<std::size_t>(page) * 8;
    testing::TempDir dir;
    const std::string path = dir.file("mapped.dat");
    {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
        std::ofstream(path, std::ios::binary) << bytes;
    }
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // A read-only view of the file, every page touched.
    auto* clean = static_cast<char*>(mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0));
    // A private copy written here, then made read-only: its bytes are no longer the file's.
    auto* copied = static_cast<char*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0));
    close(fd);
    ASSERT_NE(clean, MAP_FAILED);
    ASSERT_NE(copied, MAP_FAILED);
    std::memset(copied, 'Z', size);
    ASSERT_EQ(mprotect(copied, size, PROT_READ), 0);
    // Anonymous memory, written.
    auto* anonymous = static_cast<char*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(anonymous, MAP_FAILED);
    std::memset(anonymous, 'Q', size);
    long sum = 0;
    for (std::size_t i = 0; i < size; i += static_cast<std::size_t>(page)) sum += clean[i];
    ASSERT_GT(sum, 0);
    ASSERT_GT(resident_kib_at(clean), 0u);

    // A clean view mapped after the list of loaded mappings was read is not
    // dropped: another thread may have mapped it where something else was.
    const auto loaded_before_late = loaded_file_mappings();
    const int late_fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(late_fd, 0);
    auto* late = static_cast<char*>(mmap(nullptr, size, PROT_READ, MAP_PRIVATE, late_fd, 0));
    close(late_fd);
    ASSERT_NE(late, MAP_FAILED);
    for (std::size_t i = 0; i < size; i += static_cast<std::size_t>(page)) sum += late[i];

    EXPECT_GT(drop_clean_file_mappings(loaded_before_late), 0u);

    EXPECT_EQ(resident_kib_at(clean), 0u) << "the clean view's entries were dropped";
    EXPECT_GT(resident_kib_at(late), 0u) << "the view mapped after the list was left alone";
    EXPECT_GT(resident_kib_at(copied), 0u) << "the copy was left alone";
    for (std::size_t i = 0; i < size; ++i) {
        ASSERT_EQ(clean[i], static_cast<char>('a' + i % 26)) << i;
        ASSERT_EQ(copied[i], 'Z') << i;
        ASSERT_EQ(anonymous[i], 'Q') << i;
    }
    munmap(clean, size);
    munmap(late, size);
    munmap(copied, size);
    munmap(anonymous, size);
}

}  // namespace
}  // namespace kelvara
