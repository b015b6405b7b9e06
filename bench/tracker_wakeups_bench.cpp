// What tracking costs over an hour, against its floor in the same run: the
// real program (kelvara-time-headless, the program without the desktop back
// end, so nothing but the tracker and the program's idle threads) and
// x_reads_floor (a trivial program
// making the same X reads every 2 seconds) run side by side on one private
// display, a window of ours in front, while xdotool moves the pointer and
// presses a key every second so that the tracker samples every 2 seconds.
//
// Each thread's CPU time and its number of runs on a CPU (wake-ups, from
// /proc/PID/task/TID/schedstat) and its voluntary and involuntary context
// switches (from .../status) are read before and after the stretch; the table
// of threads is printed, and the counters give
//   *_cpu_s_per_hour   CPU seconds an hour, whole process
//   *_wakeups_per_s    runs on a CPU a second, whole process
//   *_voluntary_per_s  sleeps a second (each one ends in a wake-up)
//   cpu_ratio          program over floor
//   large_floor_*      the floor made as large as the program
//   tracker_*          the tracker thread alone
//   load1_*            the machine's load average before and after
//
// A third process, the floor made as large as the program (it writes as many
// MiB as the program has resident before it starts its reads), shows how much
// of the difference is the program's size alone: on a virtual machine with
// shadow page tables a wake-up costs in proportion to the memory the process
// has mapped.
//
// KELVARA_WAKEUP_SECONDS sets the stretch (default 180); KELVARA_WAKEUP_PROGRAM
// runs another program in place of this build's kelvara-time-headless (the
// desktop program, or an older build, to compare). Run it as
//   build/release/bench/tracker_wakeups_bench
// (it starts its own Xvfb, openbox and a keyring session).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "program/program_process.h"

namespace {

using namespace kelvara;
namespace kt = kelvara::testing;
using Clock = std::chrono::steady_clock;

constexpr auto kSettle = std::chrono::seconds(8);

struct ThreadStat {
    std::string name;
    double run_ns = 0;
    double runs = 0;
    double voluntary = 0;
    double involuntary = 0;
};

using ThreadStats = std::map<int, ThreadStat>;

std::optional<ThreadStat> thread_stat(pid_t pid, const std::string& tid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task/" + tid;
    ThreadStat s;
    std::istringstream sched(kt::read_whole_file(dir + "/schedstat"));
    if (!(sched >> s.run_ns)) return std::nullopt;
    double waited = 0;
    sched >> waited >> s.runs;
    s.name = kt::read_whole_file(dir + "/comm");
    if (!s.name.empty() && s.name.back() == '\n') s.name.pop_back();
    std::istringstream status(kt::read_whole_file(dir + "/status"));
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) s.voluntary = std::atof(line.c_str() + 24);
        if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) s.involuntary = std::atof(line.c_str() + 27);
    }
    return s;
}

ThreadStats thread_stats(pid_t pid) {
    ThreadStats stats;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        const std::string tid = entry.path().filename().string();
        if (auto s = thread_stat(pid, tid)) stats[std::atoi(tid.c_str())] = *s;
    }
    return stats;
}

struct Rates {
    double cpu_s_per_hour = 0;
    double wakeups_per_s = 0;
    double voluntary_per_s = 0;
    double involuntary_per_s = 0;
};

Rates rates_of(const ThreadStat& before, const ThreadStat& after, double seconds) {
    return Rates{(after.run_ns - before.run_ns) / 1e9 / seconds * 3600.0, (after.runs - before.runs) / seconds,
                 (after.voluntary - before.voluntary) / seconds, (after.involuntary - before.involuntary) / seconds};
}

// Prints every thread of the process and answers the sums; a thread that
// started during the stretch counts from zero.
Rates report_threads(const char* who, const ThreadStats& before, const ThreadStats& after, double seconds,
                     std::map<std::string, Rates>* by_name = nullptr) {
    Rates total;
    for (const auto& [tid, stat] : after) {
        const auto found = before.find(tid);
        const Rates r = rates_of(found == before.end() ? ThreadStat{} : found->second, stat, seconds);
        std::printf("  %-8s %-16s tid %-7d cpu %8.4f s/h  wake-ups %6.3f/s  voluntary %6.3f/s  involuntary %6.3f/s\n",
                    who, stat.name.c_str(), tid, r.cpu_s_per_hour, r.wakeups_per_s, r.voluntary_per_s,
                    r.involuntary_per_s);
        total.cpu_s_per_hour += r.cpu_s_per_hour;
        total.wakeups_per_s += r.wakeups_per_s;
        total.voluntary_per_s += r.voluntary_per_s;
        total.involuntary_per_s += r.involuntary_per_s;
        if (by_name) (*by_name)[stat.name] = r;
    }
    return total;
}

long resident_mib(pid_t pid) {
    std::istringstream status(kt::read_whole_file("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6) / 1024;
    return 0;
}

double load1() {
    double load[1] = {0};
    return getloadavg(load, 1) == 1 ? load[0] : -1;
}

std::chrono::seconds stretch() {
    const char* text = std::getenv("KELVARA_WAKEUP_SECONDS");
    return std::chrono::seconds(text ? std::atoi(text) : 180);
}

// The user at work: a small pointer move and a key press every second, so
// the tracker never sees a minute without input.
class Input {
public:
    explicit Input(std::string display) : display_(std::move(display)), thread_([this] { run(); }) {}
    ~Input() {
        stop_ = true;
        thread_.join();
    }

private:
    void run() {
        for (int i = 0; !stop_; ++i) {
            const std::string dx = i % 2 == 0 ? "4" : "-4";
            (void)kt::run_on_display({"xdotool", "mousemove_relative", "--", dx, "0", "key", "shift"}, display_);
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    }
    std::string display_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The sample the program shows, once it reads our window.
bool tracks(const kt::ProgramBridge& bridge) {
    const auto sample = bridge.call("get_current_window").json();
    return sample.is_object() && sample.value("appName", "") == "KelvaraBench" && !sample.value("idle", true);
}

void BM_TrackingProgramAgainstXReadsFloor(benchmark::State& state) {
    for (auto _ : state) {
        kt::PrivateDisplay display;
        if (!display.start(true)) return state.SkipWithError("could not start Xvfb with openbox");
        kt::X11Windows windows(display.name());
        if (!windows.ok()) return state.SkipWithError("could not connect to the private display");
        const xcb_window_t w = windows.create({"Benchmark window — a title of ordinary length", std::nullopt,
                                               std::string("bench\0KelvaraBench\0", 19)});
        if (!windows.activate(w)) return state.SkipWithError("could not bring the benchmark window to the front");

        kt::ProgramEnv env;
        if (!env.use_keyring()) return state.SkipWithError("could not start a D-Bus session with a keyring");
        env.set("DISPLAY", display.name());
        kt::ChildProcess program;
        const char* other_build = std::getenv("KELVARA_WAKEUP_PROGRAM");
        if (!program.start({other_build ? other_build : KELVARA_BINARY}, env.vars(), env.dir() / "program.out",
                           env.dir() / "program.err"))
            return state.SkipWithError("cannot start the program");
        kt::ChildProcess floor;
        if (!floor.start({KELVARA_X_READS_FLOOR}, kt::Environment{{"DISPLAY", display.name()}}, env.dir() / "floor.out",
                         env.dir() / "floor.err"))
            return state.SkipWithError("cannot start the floor program");

        Input input(display.name());
        std::optional<kt::ProgramBridge> bridge;
        const bool ready = kt::wait_until(
            [&] {
                if (!bridge) bridge = kt::ProgramBridge::of(env);
                return bridge && tracks(*bridge);
            },
            std::chrono::seconds(60));
        if (!ready) return state.SkipWithError("the program does not track the benchmark window");
        const long program_mib = resident_mib(program.pid());
        kt::ChildProcess large_floor;
        if (!large_floor.start({KELVARA_X_READS_FLOOR, std::to_string(program_mib)},
                               kt::Environment{{"DISPLAY", display.name()}}, env.dir() / "large_floor.out",
                               env.dir() / "large_floor.err"))
            return state.SkipWithError("cannot start the large floor program");
        std::this_thread::sleep_for(kSettle);

        const double load_before = load1();
        const ThreadStats program_before = thread_stats(program.pid());
        const ThreadStats floor_before = thread_stats(floor.pid());
        const ThreadStats large_before = thread_stats(large_floor.pid());
        const auto start = Clock::now();
        std::this_thread::sleep_for(stretch());
        const ThreadStats program_after = thread_stats(program.pid());
        const ThreadStats floor_after = thread_stats(floor.pid());
        const ThreadStats large_after = thread_stats(large_floor.pid());
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const double load_after = load1();

        if (!program.running()) {
            std::fprintf(stderr, "%s", kt::read_whole_file(env.dir() / "program.err").c_str());
            return state.SkipWithError("the program ended during the stretch");
        }
        if (!floor.running() || !large_floor.running())
            return state.SkipWithError("a floor program ended during the stretch");
        if (!tracks(*bridge)) return state.SkipWithError("the program stopped tracking the benchmark window");

        std::printf("over %.0f s, load %.2f then %.2f; the program and the large floor hold %ld MiB, the floor %ld MiB:\n",
                    seconds, load_before, load_after, program_mib, resident_mib(floor.pid()));
        std::map<std::string, Rates> named;
        const Rates p = report_threads("program", program_before, program_after, seconds, &named);
        const Rates f = report_threads("floor", floor_before, floor_after, seconds);
        const Rates l = report_threads("large", large_before, large_after, seconds);
        std::fflush(stdout);

        state.counters["program_cpu_s_per_hour"] = p.cpu_s_per_hour;
        state.counters["floor_cpu_s_per_hour"] = f.cpu_s_per_hour;
        state.counters["cpu_ratio"] = f.cpu_s_per_hour > 0 ? p.cpu_s_per_hour / f.cpu_s_per_hour : 0;
        state.counters["large_floor_cpu_s_per_hour"] = l.cpu_s_per_hour;
        state.counters["large_floor_wakeups_per_s"] = l.wakeups_per_s;
        state.counters["program_wakeups_per_s"] = p.wakeups_per_s;
        state.counters["floor_wakeups_per_s"] = f.wakeups_per_s;
        state.counters["program_voluntary_per_s"] = p.voluntary_per_s;
        state.counters["floor_voluntary_per_s"] = f.voluntary_per_s;
        if (const auto t = named.find("tracker"); t != named.end()) {
            state.counters["tracker_cpu_s_per_hour"] = t->second.cpu_s_per_hour;
            state.counters["tracker_wakeups_per_s"] = t->second.wakeups_per_s;
        }
        state.counters["load1_before"] = load_before;
        state.counters["load1_after"] = load_after;
        program.terminate();
    }
}
BENCHMARK(BM_TrackingProgramAgainstXReadsFloor)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
