#pragma once
// Waiting in tests for something another thread or process does.
#include <chrono>
#include <functional>

namespace kelvara::testing {

// Polls `done` until it holds or `timeout` has passed; true when it held. It
// polls often at first and less often later, so that short waits end quickly
// and long ones (a file another process writes, the sanitizer builds' slow
// starts, for which callers give generous bounds) cost little.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace kelvara::testing
