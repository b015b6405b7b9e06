#include "support/allocator_policy.h"

#include <malloc.h>

namespace kelvara {

void set_allocator_policy() {
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnMappingBytes));
    mallopt(M_TRIM_THRESHOLD, static_cast<int>(kKeptFreeBytes));
}

}  // namespace kelvara
