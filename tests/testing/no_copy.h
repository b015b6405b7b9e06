#pragma once
// A base for the helpers that hold something to give back exactly once (a
// folder, a child process, a server thread, a process-wide setting): they are
// never copied.

namespace kelvara::testing {

class NoCopy {
public:
    NoCopy(const NoCopy&) = delete;
    NoCopy& operator=(const NoCopy&) = delete;

protected:
    NoCopy() = default;
    ~NoCopy() = default;
};

}  // namespace kelvara::testing
