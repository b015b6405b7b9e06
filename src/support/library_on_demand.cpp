#include "support/library_on_demand.h"

#include <dlfcn.h>

namespace kelvara {

namespace {

// The handle of `soname`, opened once for the process; the library stays
// loaded to its end. Null when it cannot be loaded.
void* handle_of(const char* soname) {
    // dlopen counts its own references and returns the same handle for the
    // same library, so a second opening from another thread does no harm.
    return dlopen(soname, RTLD_NOW | RTLD_LOCAL);
}

}  // namespace

void* LibraryOnDemand::symbol(const char* name) {
    void* handle = handle_of(soname_);
    return handle ? dlsym(handle, name) : nullptr;
}

bool LibraryOnDemand::load() { return handle_of(soname_) != nullptr; }

}  // namespace kelvara
