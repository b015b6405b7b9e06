// The desktop program's start and its memory, as a user launches it: from
// starting kelvara-time to its page loaded in the window, and the memory of the
// whole program once the window shows the page and has settled (proportional
// set size from /proc/PID/smaps_rollup, of the program and every process it
// started: the web view's web and network processes). Each iteration is a
// fresh program with its own empty data, so that library loading, GTK's and
// WebKit's start and the store's creation count. The figures are medians over
// the iterations.
//
// The floor is a trivial WebKitGTK window (bench/trivial_webview.cpp, built
// with this benchmark) measured the same way in the same run, one launch of it
// before each launch of the program: floor_loaded_ms and floor_PSS_MB_*, and
// the ratios loaded_vs_floor and PSS_vs_floor.
//
// A second reference beside it, not in its place: the same window whose page
// runs one line of script that shows the local hour (trivial_webview
// --script), measured in the same run as script_floor_*, with the ratios
// loaded_vs_script_floor, PSS_vs_script_floor and PSS_alone_vs_script_floor.
// Any page that runs script pays for WebKit's script engine, which the static
// floor does not; the difference between the two floors is that share.
//
// page_ms is the page's own share of the start: from its document's commit
// (the page's response has arrived and its document exists) to its load, as
// each program reports it, apart from the web process's start before it,
// which both programs share and which moves from one launch to the next by
// more than the page takes; floor_page_ms beside it (a few lines of static
// HTML: well under a millisecond), and page_share_of_floor_launch, what the
// page takes beyond the floor's as a share of the floor's launch (0.1 would
// be all of a 1.1× target).
//
// PSS shares each page among all the processes that map it, also other
// programs' (another WebKit program running beside shares the libraries), so
// it moves with what else runs. PSS_MB_alone is the figure with nothing else
// sharing: every page that the program's processes map, counted once (from
// /proc/PID/pagemap; it needs root, else it is left out).
//
// Run on a display: scripts/with-session build/release/bench/desktop_startup_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "testing/process_memory.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How long the program runs with its page shown before its memory is read.
constexpr auto kSettle = std::chrono::seconds(3);
// The line each program writes once its page has loaded.
const std::regex kLoadedLine(R"(the page has loaded, .*?(\d+(?:\.\d+)?) ms after its document was committed)");

using kelvara::testing::process_tree;
using kelvara::testing::read_whole_file;

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Every page that the processes map, counted once; none when the page frames
// cannot be read (they read as 0 without root).
std::optional<double> alone_mb(const std::map<int, std::string>& processes) {
    const long page = sysconf(_SC_PAGESIZE);
    std::unordered_set<std::uint64_t> frames;
    for (const auto& [pid, name] : processes) {
        const std::string dir = "/proc/" + std::to_string(pid);
        const int pagemap = ::open((dir + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
        if (pagemap < 0) continue;
        std::istringstream maps(read_whole_file(dir + "/maps"));
        std::string line;
        std::vector<std::uint64_t> entries;
        while (std::getline(maps, line)) {
            std::uint64_t begin = 0, end = 0;
            if (std::sscanf(line.c_str(), "%lx-%lx", &begin, &end) != 2 || begin >= 0xffffffffff600000ull) continue;
            entries.resize((end - begin) / static_cast<std::uint64_t>(page));
            const auto bytes = static_cast<ssize_t>(entries.size() * sizeof(std::uint64_t));
            if (pread(pagemap, entries.data(), static_cast<std::size_t>(bytes),
                      static_cast<off_t>(begin / static_cast<std::uint64_t>(page) * sizeof(std::uint64_t))) != bytes)
                continue;
            for (const std::uint64_t e : entries) {
                const std::uint64_t frame = e & ((1ull << 55) - 1);
                if ((e >> 63) && frame) frames.insert(frame);
            }
        }
        ::close(pagemap);
    }
    if (frames.empty()) return std::nullopt;
    // The shared zero page is no memory of the program's.
    const int flags = ::open("/proc/kpageflags", O_RDONLY | O_CLOEXEC);
    std::size_t zero = 0;
    for (const std::uint64_t frame : frames) {
        std::uint64_t f = 0;
        if (flags >= 0 && pread(flags, &f, sizeof f, static_cast<off_t>(frame * sizeof f)) == sizeof f && ((f >> 24) & 1))
            ++zero;
    }
    if (flags >= 0) ::close(flags);
    return static_cast<double>(frames.size() - zero) * static_cast<double>(page) / (1024.0 * 1024.0);
}

struct Run {
    double loaded_ms = -1;
    double page_ms = -1;
    std::map<std::string, double> pss_mb;
    double total_mb = 0;
    std::optional<double> alone_mb;
};

// What is launched and where it says that its page has loaded.
struct Program {
    std::string binary;
    // The file, under the program's home, that it writes its kLoadedLine to;
    // empty: its standard output.
    fs::path loaded_file;
    std::vector<std::string> arguments = {};
};

const Program kProgram{KELVARA_BINARY, ".local/state/com.timekelvara.desktop/logs/kelvara-time.log"};
const Program kFloor{KELVARA_FLOOR_BINARY, {}};
const Program kScriptFloor{KELVARA_FLOOR_BINARY, {}, {"--script"}};

// One launch of the program in an empty home of its own.
std::optional<Run> launch_once(const Program& what, std::string& error) {
    char dir_template[] = "/tmp/kelvara-startup-bench.XXXXXX";
    if (!mkdtemp(dir_template)) {
        error = "mkdtemp";
        return std::nullopt;
    }
    const fs::path dir = dir_template, home = dir / "home", run_dir = dir / "run";
    fs::create_directories(home);
    fs::create_directories(run_dir);
    fs::permissions(run_dir, fs::perms::owner_all);
    const fs::path log = what.loaded_file.empty() ? dir / "out" : home / what.loaded_file;

    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        if (name == "HOME" || name.starts_with("XDG_") || name == "KELVARA_SHELL") continue;
        env_text.push_back(entry);
    }
    env_text.push_back("HOME=" + home.string());
    env_text.push_back("XDG_RUNTIME_DIR=" + run_dir.string());
    std::vector<char*> envp;
    for (auto& v : env_text) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string program = what.binary;
    std::vector<std::string> arguments = what.arguments;
    std::vector<char*> argv{program.data()};
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, what.loaded_file.empty() ? log.c_str() : "/dev/null",
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (dir / "err").c_str(), O_WRONLY | O_CREAT, 0600);

    Run run;
    const auto start = Clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        error = "cannot start " + program;
        fs::remove_all(dir);
        return std::nullopt;
    }
    // The program writes a line to its log once the page has loaded.
    while (Clock::now() - start < std::chrono::seconds(60)) {
        const std::string text = read_whole_file(log);
        std::smatch loaded;
        if (std::regex_search(text, loaded, kLoadedLine)) {
            run.loaded_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            run.page_ms = std::stod(loaded[1].str());
            break;
        }
        if (waitpid(pid, nullptr, WNOHANG) == pid) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (run.loaded_ms >= 0) {
        std::this_thread::sleep_for(kSettle);
        const auto processes = process_tree(pid);
        for (const auto& [child, name] : processes) run.pss_mb[name] += kelvara::testing::pss_mb(child);
        for (const auto& [name, mb] : run.pss_mb) run.total_mb += mb;
        run.alone_mb = alone_mb(processes);
    } else {
        error = "the page did not load: " + read_whole_file(dir / "err");
    }
    // The program's orderly stop.
    kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 1000 && waitpid(pid, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (run.loaded_ms < 0) return std::nullopt;
    return run;
}

void BM_ProgramStartToPageLoaded(benchmark::State& state) {
    if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
        state.SkipWithError("needs a desktop session (scripts/with-session)");
        return;
    }
    struct Figures {
        std::vector<double> loaded, page, total, alone;
        std::map<std::string, std::vector<double>> per_process;
        void add(const Run& run) {
            loaded.push_back(run.loaded_ms);
            page.push_back(run.page_ms);
            total.push_back(run.total_mb);
            if (run.alone_mb) alone.push_back(*run.alone_mb);
            for (const auto& [name, mb] : run.pss_mb) per_process[name].push_back(mb);
        }
        void count(benchmark::State& state, const std::string& prefix) const {
            state.counters[prefix + "loaded_ms"] = median(loaded);
            state.counters[prefix + "loaded_ms_max"] = *std::max_element(loaded.begin(), loaded.end());
            state.counters[prefix + "page_ms"] = median(page);
            for (const auto& [name, values] : per_process) state.counters[prefix + "PSS_MB_" + name] = median(values);
            state.counters[prefix + "PSS_MB_total"] = median(total);
            state.counters[prefix + "PSS_MB_total_max"] = *std::max_element(total.begin(), total.end());
            if (!alone.empty()) state.counters[prefix + "PSS_MB_alone"] = median(alone);
        }
    };
    Figures program, floor, script_floor;
    for (auto _ : state) {
        std::string error;
        // The floors first, so that each set meets the machine as it is at that moment.
        const auto floor_run = launch_once(kFloor, error);
        const auto script_run = floor_run ? launch_once(kScriptFloor, error) : std::nullopt;
        const auto run = script_run ? launch_once(kProgram, error) : std::nullopt;
        if (!run) {
            state.SkipWithError(error.c_str());
            return;
        }
        state.SetIterationTime(run->loaded_ms / 1000.0);
        program.add(*run);
        floor.add(*floor_run);
        script_floor.add(*script_run);
    }
    program.count(state, "");
    floor.count(state, "floor_");
    script_floor.count(state, "script_floor_");
    state.counters["loaded_vs_script_floor"] = median(program.loaded) / median(script_floor.loaded);
    state.counters["PSS_vs_script_floor"] = median(program.total) / median(script_floor.total);
    if (!program.alone.empty() && !script_floor.alone.empty())
        state.counters["PSS_alone_vs_script_floor"] = median(program.alone) / median(script_floor.alone);
    state.counters["loaded_vs_floor"] = median(program.loaded) / median(floor.loaded);
    state.counters["page_share_of_floor_launch"] = (median(program.page) - median(floor.page)) / median(floor.loaded);
    state.counters["PSS_vs_floor"] = median(program.total) / median(floor.total);
    if (!program.alone.empty() && !floor.alone.empty())
        state.counters["PSS_alone_vs_floor"] = median(program.alone) / median(floor.alone);
}
BENCHMARK(BM_ProgramStartToPageLoaded)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);

}  // namespace
