/*
 * Drops records below an atomic threshold without locking, then passes the rest to a shared sink.
 * The sink is called outside the mutex, so a slow one does not block its replacement.
 */
#include "support/log.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace kelvara {

namespace {

std::atomic<int> g_threshold{static_cast<int>(LogLevel::Info)};
std::mutex g_mutex;
std::shared_ptr<LogSink> g_sink;

}  // namespace

void set_log_sink(LogSink sink, LogLevel threshold) {
    std::lock_guard lock(g_mutex);
    g_sink = sink ? std::make_shared<LogSink>(std::move(sink)) : nullptr;
    g_threshold.store(static_cast<int>(threshold), std::memory_order_relaxed);
}

bool log_enabled(LogLevel level) {
    return static_cast<int>(level) >= g_threshold.load(std::memory_order_relaxed);
}

void log_record(LogLevel level, std::string_view target, std::string_view message) {
    if (!log_enabled(level)) return;
    std::shared_ptr<LogSink> sink;
    {
        std::lock_guard lock(g_mutex);
        // This copy keeps the sink alive if set_log_sink replaces it during the call.
        sink = g_sink;
    }
    if (sink) (*sink)(level, target, message);
}

}  // namespace kelvara
