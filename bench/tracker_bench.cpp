// The cost of the tracker's tick on the X11 back end against a live X server,
// and the memory of a process that only tracks.
//
// Run it in a desktop session (scripts/with-session build/release/bench/tracker_bench);
// with no DISPLAY it starts its own Xvfb with openbox. Counters:
//   cpu_us_per_tick   process CPU time of one tick (the paced one: the ticking
//                     thread's own CPU time, its sleep and wake-up included)
//   cpu_s_per_hour    that cost at one tick every 2 seconds (1800 ticks an hour)
//   rss_mib           resident memory (VmRSS) after the ticks
//
// Back to back, a tick finds everything it touches warm; paced as the tracker
// runs, each tick starts cold, which is what an hour of tracking costs.
#include <benchmark/benchmark.h>
#include <time.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "db/store.h"
#include "platform/clock.h"
#include "platform/fake/fake_clock.h"
#include "platform/fake/fake_window_source.h"
#include "platform/linux/x11_window_source.h"
#include "support/uuid.h"
#include "support/worker.h"
#include "testing/private_display.h"
#include "testing/x11_windows.h"
#include "tracker/tracker.h"

namespace kelvara {
namespace {

double process_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double resident_mib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

// The desktop the benchmarks sample: the session's display, or a private one,
// with one window of ours in front.
class Desktop {
public:
    static Desktop& get() {
        static Desktop desktop;
        return desktop;
    }
    bool ok() const { return ok_; }
    const std::string& display() const { return display_; }

private:
    Desktop() {
        if (const char* d = std::getenv("DISPLAY")) {
            display_ = d;
        } else if (own_.start(true)) {
            display_ = own_.name();
        } else {
            return;
        }
        windows_ = std::make_unique<testing::X11Windows>(display_);
        if (!windows_->ok()) return;
        const xcb_window_t w = windows_->create({"Benchmark window — a title of ordinary length", std::nullopt,
                                                 std::string("bench\0KelvaraBench\0", 19)});
        ok_ = windows_->activate(w);
    }

    testing::PrivateDisplay own_;
    std::string display_;
    std::unique_ptr<testing::X11Windows> windows_;
    bool ok_ = false;
};

struct Store {
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("kelvara-bench-" + new_uuid_v4_text());
    Db db;
    Store() {
        std::filesystem::create_directories(dir);
        auto conn = open_store((dir / "activity.db").string());
        if (conn) db = Db(std::move(*conn));
    }
    ~Store() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// Whether the desktop is there; the benchmark is skipped when it is not.
bool desktop_ready(benchmark::State& state) {
    if (Desktop::get().ok()) return true;
    state.SkipWithError("no X display with a window manager");
    return false;
}

// A tracker over the desktop's windows, writing to the store.
std::shared_ptr<TrackerState> x11_tracker(const Store& store) {
    return std::make_shared<TrackerState>(store.db, std::make_shared<PrivacyRuleCache>(),
                                          std::make_shared<X11WindowSource>(Desktop::get().display()), system_clock());
}

void report_cpu(benchmark::State& state, double cpu_seconds) {
    const double per_tick = cpu_seconds / static_cast<double>(state.iterations());
    state.counters["cpu_us_per_tick"] = per_tick * 1e6;
    state.counters["cpu_s_per_hour"] = per_tick * 1800.0;
    state.counters["rss_mib"] = resident_mib();
}

// One tick with the same window in front: an idle read and a window read, no write.
void BM_TrackerTick_X11(benchmark::State& state) {
    if (!desktop_ready(state)) return;
    Store store;
    auto tracker = x11_tracker(store);
    tracker_tick(*tracker);  // connects and opens the block
    if (!current_activity(*tracker) || current_activity(*tracker)->app_name != "KelvaraBench") {
        state.SkipWithError("the benchmark window is not in front");
        return;
    }
    const double cpu_start = process_cpu_seconds();
    for (auto _ : state) benchmark::DoNotOptimize(tracker_tick(*tracker));
    report_cpu(state, process_cpu_seconds() - cpu_start);
}
BENCHMARK(BM_TrackerTick_X11)->MeasureProcessCPUTime()->UseRealTime();

// The same tick as the tracker's loop runs it: on a worker thread, one every
// 2 seconds, with the loop's own sleep between; the CPU time is that thread's.
void BM_TrackerTick_X11_Paced(benchmark::State& state) {
    if (!desktop_ready(state)) return;
    Store store;
    auto tracker = x11_tracker(store);
    constexpr int kTicks = 20;
    double thread_cpu = 0;
    double process_cpu = 0;
    bool in_front = false;
    for (auto _ : state) {
        Worker worker;
        const auto started = worker.start([&](const Worker::Run& run) {
            tracker_tick(*tracker);
            in_front = current_activity(*tracker) && current_activity(*tracker)->app_name == "KelvaraBench";
            tracker->clock->sleep(kActivePause, *run.stop);
            const double process_start = process_cpu_seconds();
            const double thread_start = thread_cpu_seconds();
            for (int i = 0; i < kTicks; ++i) {
                benchmark::DoNotOptimize(tracker_tick(*tracker));
                tracker->clock->sleep(kActivePause, *run.stop);
            }
            thread_cpu = thread_cpu_seconds() - thread_start;
            process_cpu = process_cpu_seconds() - process_start;
        });
        if (!started || !worker.join(kActivePause * (kTicks + 5))) {
            state.SkipWithError("the ticking thread did not run");
            return;
        }
    }
    if (!in_front) {
        state.SkipWithError("the benchmark window is not in front");
        return;
    }
    state.counters["cpu_us_per_tick"] = thread_cpu / kTicks * 1e6;
    state.counters["cpu_s_per_hour"] = thread_cpu / kTicks * 1800.0;
    state.counters["process_cpu_s_per_hour"] = process_cpu / kTicks * 1800.0;
    state.counters["rss_mib"] = resident_mib();
}
BENCHMARK(BM_TrackerTick_X11_Paced)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// One read of the window source a time, after a first read that connects.
template <auto Read>
void BM_X11Read(benchmark::State& state) {
    if (!desktop_ready(state)) return;
    X11WindowSource source(Desktop::get().display());
    (void)(source.*Read)();
    for (auto _ : state) benchmark::DoNotOptimize((source.*Read)());
}
BENCHMARK_TEMPLATE(BM_X11Read, &X11WindowSource::foreground_window)
    ->Name("BM_ForegroundWindowRead_X11")
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK_TEMPLATE(BM_X11Read, &X11WindowSource::idle_milliseconds)
    ->Name("BM_IdleRead_X11")
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// The dearest tick: the window changed, so a block is closed, checked against
// 50 privacy rules and written to the store (scripted desktop, no X).
void BM_TrackerTick_WithBlockWrite(benchmark::State& state) {
    Store store;
    auto rules = std::make_shared<PrivacyRuleCache>();
    for (int i = 0; i < 50; ++i) {
        std::string value("nothing-like-it-");
        value += std::to_string(i);
        rules->rules.push_back(
            PrivacyRule{new_uuid_v4_text(), std::nullopt, i % 2 == 0 ? "app" : "domain", value, "never_record", std::nullopt});
    }
    auto windows = std::make_shared<FakeWindowSource>();
    auto clock = std::make_shared<FakeClock>(now_utc());
    auto tracker = std::make_shared<TrackerState>(store.db, rules, windows, clock);
    const ForegroundWindow a{"Inbox — Mail", "/usr/bin/mail", "Mail"};
    const ForegroundWindow b{"main.cpp — Editor", "/usr/bin/editor", "Editor"};
    bool flip = false;
    const double cpu_start = process_cpu_seconds();
    for (auto _ : state) {
        clock->advance(std::chrono::seconds(2));
        windows->set_window(flip ? a : b);
        flip = !flip;
        benchmark::DoNotOptimize(tracker_tick(*tracker));
    }
    report_cpu(state, process_cpu_seconds() - cpu_start);
}
BENCHMARK(BM_TrackerTick_WithBlockWrite)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
}  // namespace kelvara
