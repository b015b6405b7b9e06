#pragma once
// The process's one policy for glibc's allocator, set at the program's entry
// before any other thread starts.
//
// Two uses pull on it. The today summary, asked for every 2 seconds, makes
// and frees a day's worth of small blocks on each call; the heap is to keep
// what they free rather than trim it back to the system after every call and
// fault the pages in again on the next. The headless bridge reads bodies of
// up to 8 MiB on threads of its own; what those and the arrays read from them
// take is to go back to the system once freed, not stay in the heaps of the
// threads that read them.
//
// So a block of kOwnMappingBytes or more is a mapping of its own, unmapped
// when freed, and the heap keeps up to kKeptFreeBytes of freed memory at its
// top. Both are fixed, which also stops glibc from raising the mapping
// threshold past the largest block freed once (after which large bodies would
// stay in the heaps). The summary's blocks are far smaller than the
// threshold, and bench/today_bench measures it alike at 128 KiB and at 8 MiB.
#include <cstddef>

namespace kelvara {

inline constexpr std::size_t kOwnMappingBytes = 128 * 1024;
inline constexpr std::size_t kKeptFreeBytes = 8 * 1024 * 1024;

void set_allocator_policy();

}  // namespace kelvara
