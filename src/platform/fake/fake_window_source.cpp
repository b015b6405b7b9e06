#include "platform/fake/fake_window_source.h"

#include <utility>

namespace kelvara {

Result<ForegroundWindow> FakeWindowSource::foreground_window() {
    std::lock_guard lock(mutex_);
    ++window_reads_;
    return window_;
}

Result<std::uint64_t> FakeWindowSource::idle_milliseconds() {
    std::lock_guard lock(mutex_);
    ++idle_reads_;
    if (!idle_ms_) return unexpected("idle time unavailable");
    return *idle_ms_;
}

void FakeWindowSource::set_window(ForegroundWindow window) {
    std::lock_guard lock(mutex_);
    window_ = std::move(window);
}

void FakeWindowSource::fail_window_reads(std::string error) {
    std::lock_guard lock(mutex_);
    window_ = unexpected(std::move(error));
}

void FakeWindowSource::set_idle_milliseconds(std::uint64_t ms) {
    std::lock_guard lock(mutex_);
    idle_ms_ = ms;
}

void FakeWindowSource::fail_idle_reads() {
    std::lock_guard lock(mutex_);
    idle_ms_.reset();
}

int FakeWindowSource::window_reads() const {
    std::lock_guard lock(mutex_);
    return window_reads_;
}

int FakeWindowSource::idle_reads() const {
    std::lock_guard lock(mutex_);
    return idle_reads_;
}

}  // namespace kelvara
