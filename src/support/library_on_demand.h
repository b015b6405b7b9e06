#pragma once
// A shared library that the program loads the first time one of its functions
// is called, instead of when the program starts: the HTTP client, the
// headless bridge's HTTP server and the tray's indicator library bring about
// twenty libraries between them, which the desktop program's start (the
// window and its page) never needs. Their functions are defined by small
// forwarding files (curl_library.cpp and its likes) that call through here.
//
// Thread-safe. A library that cannot be loaded stays unloaded; its forwarders
// then answer with the library's own failure value.
namespace kelvara {

class LibraryOnDemand {
public:
    // `soname` as the loader finds it (e.g. "libcurl.so.4").
    explicit constexpr LibraryOnDemand(const char* soname) : soname_(soname) {}

    // The named function, loading the library at the first call; null when
    // the library or the name is missing.
    void* symbol(const char* name);
    // Loads the library now; false when it cannot be loaded.
    bool load();
    const char* soname() const { return soname_; }

private:
    const char* soname_;
};

}  // namespace kelvara

// Defines the forwarder of `name` (declared by the library's header) with the
// parameter list `params`, calling the library's function with `args`, or
// answering `failure` when the library or the function is missing.
#define KELVARA_FORWARD(library, result, name, params, args, failure)                                \
    extern "C" result(name) params {                                                                 \
        static const auto real = reinterpret_cast<decltype(&(name))>((library).symbol(#name));      \
        if (!real) return failure;                                                                    \
        return real args;                                                                             \
    }

// The same for functions without a result.
#define KELVARA_FORWARD_VOID(library, name, params, args)                                            \
    extern "C" void(name) params {                                                                   \
        static const auto real = reinterpret_cast<decltype(&(name))>((library).symbol(#name));      \
        if (real) real args;                                                                          \
    }
