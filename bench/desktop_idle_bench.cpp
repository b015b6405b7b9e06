// What the desktop program costs while the user leaves it alone: the CPU time
// of the whole program (its own process and the web view's web and network
// processes) over a stretch of idle time with the window shown, which polls
// every 2 s, and with the window hidden to the tray, which should not; and its
// memory (PSS) with the page's root shown. The program is assembled as `run`
// assembles it (real set-up, tracker, keyring, dispatcher, the embedded page)
// inside this process, so that the page can be taken past its first-run
// screen; the web view's processes are children of this one.
//
// CPU_pct_* is CPU time over wall time in % of one core, from /proc/PID/stat
// (10 ms ticks: over 60 s a tick is 0.017 %). KELVARA_IDLE_SECONDS sets the
// stretch (default 60).
//
// BM_IdleProgramProcess measures the program as a user starts it (a child
// process, its first screen shown) with the window shown.
//
// Run on a display: scripts/with-session build/release/bench/desktop_idle_bench
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include "shell/gtk/gtk_harness.h"
#include "shell/shell_test_env.h"
#include "testing/child_process.h"
#include "testing/process_memory.h"
#include "testing/program_env.h"

namespace {

using namespace kelvara;
namespace kt = kelvara::testing;
using Clock = std::chrono::steady_clock;

constexpr auto kSettle = std::chrono::seconds(5);

// CPU time in clock ticks of `root` and every process below it.
long long tree_cpu_ticks(pid_t root) {
    long long ticks = 0;
    for (const auto& [pid, name] : kt::process_tree(root)) {
        const std::string stat = kt::read_whole_file("/proc/" + std::to_string(pid) + "/stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string field;
        // After the name: state is field 3, utime 14, stime 15.
        for (int i = 3; i <= 15 && fields >> field; ++i)
            if (i == 14 || i == 15) ticks += std::atoll(field.c_str());
    }
    return ticks;
}

double tree_pss_mb(pid_t root) {
    double total = 0;
    for (const auto& [pid, name] : kt::process_tree(root)) total += kt::pss_mb(pid);
    return total;
}

// CPU use of the whole program over `seconds`, in % of one core.
double cpu_percent_over(std::chrono::seconds seconds, pid_t root = getpid()) {
    const long long before = tree_cpu_ticks(root);
    const auto start = Clock::now();
    std::this_thread::sleep_for(seconds);
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    return 100.0 * static_cast<double>(tree_cpu_ticks(root) - before) / static_cast<double>(sysconf(_SC_CLK_TCK)) / wall;
}

std::chrono::seconds idle_stretch() {
    const char* seconds_text = std::getenv("KELVARA_IDLE_SECONDS");
    return std::chrono::seconds(seconds_text ? std::atoi(seconds_text) : 60);
}

void BM_IdleProgram(benchmark::State& state) {
    if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
        state.SkipWithError("needs a desktop session (scripts/with-session)");
        return;
    }
    const std::chrono::seconds stretch = idle_stretch();

    for (auto _ : state) {
        kt::ShellEnv env;
        auto app = kt::build_desktop_program(env);
        if (!app) return state.SkipWithError(app.error().c_str());

        std::string error;
        kt::run_app(
            **app,
            [&](kt::Driver& d) {
                const auto visibility = [&d] { return d.js("return document.visibilityState;").value_or(""); };
                if (!d.wait_for_page() || !kt::skip_first_run(d)) {
                    error = "the page did not load";
                    return;
                }
                std::this_thread::sleep_for(kSettle);
                if (visibility() != R"("visible")") error = "the page is not visible";
                state.counters["PSS_MB_total"] = tree_pss_mb(getpid());
                state.counters["CPU_pct_visible"] = cpu_percent_over(stretch);

                // As the close button does: the window goes to the tray.
                d.on_main([&d] { (void)d.app().get_window("main")->hide(); });
                std::this_thread::sleep_for(kSettle);
                if (visibility() != R"("hidden")") error = "the page did not become hidden";
                state.counters["CPU_pct_hidden"] = cpu_percent_over(stretch);
            },
            on_run_event);
        if (!error.empty()) return state.SkipWithError(error.c_str());
    }
}
BENCHMARK(BM_IdleProgram)->Iterations(1)->Unit(benchmark::kSecond);

// The program itself (kelvara-time as a user starts it, with its first
// screen) with its window shown: CPU over the stretch and memory.
void BM_IdleProgramProcess(benchmark::State& state) {
    if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
        state.SkipWithError("needs a desktop session (scripts/with-session)");
        return;
    }
    for (auto _ : state) {
        kt::ProgramEnv env;
        env.unset("KELVARA_SHELL");
        env.set("DISPLAY", std::getenv("DISPLAY"));
        env.set("DBUS_SESSION_BUS_ADDRESS", std::getenv("DBUS_SESSION_BUS_ADDRESS"));
        kt::ChildProcess program;
        if (!program.start({KELVARA_BINARY}, env.vars(), env.dir() / "out", env.dir() / "err"))
            return state.SkipWithError("cannot start the program");
        const auto start = Clock::now();
        while (env.log().find("the page has loaded") == std::string::npos) {
            if (Clock::now() - start > std::chrono::seconds(60) || !program.running())
                return state.SkipWithError("the page did not load");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::this_thread::sleep_for(kSettle);
        state.counters["PSS_MB_total"] = tree_pss_mb(program.pid());
        state.counters["CPU_pct_visible"] = cpu_percent_over(idle_stretch(), program.pid());
        program.terminate();
    }
}
BENCHMARK(BM_IdleProgramProcess)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
