#pragma once
// A scripted desktop: the test sets what the next reads answer.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/window_source.h"

namespace kelvara {

class FakeWindowSource final : public WindowSource {
public:
    Result<ForegroundWindow> foreground_window() override;
    Result<std::uint64_t> idle_milliseconds() override;

    // The window in front from now on.
    void set_window(ForegroundWindow window);
    // Window reads fail with `error` until set_window is called again.
    void fail_window_reads(std::string error = "no window in front");
    void set_idle_milliseconds(std::uint64_t ms);
    // Idle reads fail until set_idle_milliseconds is called again.
    void fail_idle_reads();

    int window_reads() const;
    int idle_reads() const;

private:
    mutable std::mutex mutex_;
    Result<ForegroundWindow> window_ = unexpected("no window in front");
    std::optional<std::uint64_t> idle_ms_ = 0;
    int window_reads_ = 0;
    int idle_reads_ = 0;
};

}  // namespace kelvara
