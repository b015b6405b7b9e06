// What the desktop program costs while the user leaves it alone, against its
// floor: a trivial WebKitGTK window (bench/trivial_webview.cpp) measured over
// the same stretch, side by side, so that both see the same machine. The CPU
// time of the whole program (its own process and the web view's web and
// network processes) over a stretch of idle time with the window shown, which
// polls every 2 s, and with the window hidden to the tray, which should not;
// and its memory (PSS) with the page's root shown. The hidden stretch begins
// 15 s after the hiding, once what the hiding leaves behind is over. The program is assembled
// as `run` assembles it (real set-up, tracker, keyring, dispatcher, the
// embedded page) inside this process, so that the page can be taken past its
// first-run screen; the web view's processes are children of this one.
//
// CPU_pct_* is CPU time over wall time in % of one core, from /proc/PID/stat
// (10 ms ticks: over 60 s a tick is 0.017 %); floor_* the same of the trivial
// window. *_wakeups_per_s counts how often the web process's threads were put
// on a CPU (/proc/PID/task/TID/schedstat), all threads together and its main
// thread alone. Each stretch's busiest threads, by name, are written to the
// standard error. KELVARA_IDLE_SECONDS sets the shown stretch (default 60),
// KELVARA_HIDDEN_SECONDS the hidden one (default 150), which is also measured
// in pieces of 30 s: hidden_vs_floor_threads_median (and _low, _high) is the
// program's CPU over the floor's piece by piece, where the floor's own
// wake-ups move the ratio of a single stretch by half from run to run.
// CPU_pct_threads is the same CPU time summed from the threads' schedstat run
// times (nanoseconds, so finer than the ticks; a thread that ended within the
// stretch is missed), and tracker_CPU_pct the share of the program's tracker
// thread, the X reads every 2 s that the trivial window does not make.
// The program's update checks go to an update feed of the benchmark's own that
// answers "no update" (see UpdateFeed; KELVARA_ANSWERING_FEED=0 for the
// build's feed, which is refused); update_checks counts the page's checks,
// update_checks_hidden those within the hidden stretch, and
// update_feed_requests the requests that reached the answering feed.
//
// BM_IdleProgramProcess measures the program as a user starts it (a child
// process, its first screen shown) with the window shown.
//
// Run on a display: scripts/with-session build/release/bench/desktop_idle_bench
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shell/gtk/gtk_harness.h"
#include "shell/shell_test_env.h"
#include "shell/updater/updater.h"
#include "testing/child_process.h"
#include "testing/loopback_http.h"
#include "testing/process_memory.h"
#include "testing/program_env.h"
#include "testing/temp_dir.h"

namespace {

using namespace kelvara;
namespace kt = kelvara::testing;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kSettle = std::chrono::seconds(5);
// From the window's hiding to the hidden stretch. What the hiding leaves
// behind is over by then: the page's last collection of the polls' garbage
// (within a few seconds), and the script contexts that WebKit's processes keep
// for the bridge's messages and for this benchmark's own questions to the page,
// which they let go ten seconds after the last use. What is measured is the
// rate of a window that stays hidden, not the one-off cost of hiding it.
constexpr auto kHiddenSettle = std::chrono::seconds(15);
// The web process's name as the kernel keeps it (15 characters).
constexpr const char* kWebProcess = "WebKitWebProces";

// The processes of a program: `root` and every process below it, less the
// trees of `others` (the floor runs as a child of this process too).
std::map<int, std::string> program_processes(pid_t root, const std::vector<pid_t>& others = {}) {
    auto tree = kt::process_tree(root);
    for (const pid_t other : others)
        for (const auto& [pid, name] : kt::process_tree(other)) tree.erase(pid);
    return tree;
}

// CPU time in clock ticks of the processes.
long long cpu_ticks(const std::map<int, std::string>& processes) {
    long long ticks = 0;
    for (const auto& [pid, name] : processes) {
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

double pss_mb(const std::map<int, std::string>& processes) {
    double total = 0;
    for (const auto& [pid, name] : processes) total += kt::pss_mb(pid);
    return total;
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// One thread as the scheduler counts it.
struct ThreadCount {
    std::string process;
    std::string thread;
    bool main = false;
    long long run_ns = 0;
    long long slices = 0;  // times put on a CPU: its wake-ups, near enough
};

std::map<int, ThreadCount> thread_counts(const std::map<int, std::string>& processes) {
    std::map<int, ThreadCount> out;
    for (const auto& [pid, name] : processes) {
        std::error_code ec;
        const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
        for (fs::directory_iterator it(tasks, ec), end; !ec && it != end; it.increment(ec)) {
            std::istringstream sched(kt::read_whole_file(it->path() / "schedstat"));
            ThreadCount count;
            long long wait_ns = 0;
            if (!(sched >> count.run_ns >> wait_ns >> count.slices)) continue;
            count.process = name;
            count.thread = trimmed(kt::read_whole_file(it->path() / "comm"));
            const int tid = std::atoi(it->path().filename().c_str());
            // The thread that takes these counts is the benchmark's, not the
            // program's, and it reads them once per piece of a stretch.
            if (tid == static_cast<int>(gettid())) continue;
            count.main = tid == pid;
            out[tid] = count;
        }
    }
    return out;
}

// What a program did over one stretch.
struct Stretch {
    double cpu_pct = 0;
    double thread_cpu_pct = 0;   // from the threads' run times
    double tracker_cpu_pct = 0;  // the tracker thread's share of it
    double web_wakeups = 0;       // per second, every thread of the web process
    double web_main_wakeups = 0;  // per second, its main thread
    // Per process and thread name: wake-ups per second and CPU in % of a core.
    std::vector<std::pair<std::string, std::pair<double, double>>> threads;
};

// The programs' counts at one moment, taken together.
struct Snapshot {
    Clock::time_point at;
    std::vector<long long> ticks;
    std::vector<std::map<int, ThreadCount>> threads;
};

Snapshot snapshot(const std::vector<std::map<int, std::string>>& programs) {
    Snapshot s;
    s.at = Clock::now();
    for (const auto& p : programs) {
        s.ticks.push_back(cpu_ticks(p));
        s.threads.push_back(thread_counts(p));
    }
    return s;
}

// What each program did between two snapshots.
std::vector<Stretch> between(const Snapshot& from, const Snapshot& to) {
    const double wall = std::chrono::duration<double>(to.at - from.at).count();
    std::vector<Stretch> out;
    for (std::size_t i = 0; i < from.ticks.size(); ++i) {
        Stretch s;
        s.cpu_pct = 100.0 * static_cast<double>(to.ticks[i] - from.ticks[i]) /
                    static_cast<double>(sysconf(_SC_CLK_TCK)) / wall;
        std::map<std::string, std::pair<double, double>> by_name;
        for (const auto& [tid, now] : to.threads[i]) {
            const auto was = from.threads[i].find(tid);
            const long long slices = now.slices - (was == from.threads[i].end() ? 0 : was->second.slices);
            const long long run_ns = now.run_ns - (was == from.threads[i].end() ? 0 : was->second.run_ns);
            const double per_second = static_cast<double>(slices) / wall;
            auto& entry = by_name[now.process + "/" + (now.main ? std::string("(main)") : now.thread)];
            entry.first += per_second;
            const double run_pct = 100.0 * static_cast<double>(run_ns) / 1e9 / wall;
            entry.second += run_pct;
            s.thread_cpu_pct += run_pct;
            if (now.thread == "tracker" && now.process != kWebProcess) s.tracker_cpu_pct += run_pct;
            if (now.process == kWebProcess) {
                s.web_wakeups += per_second;
                if (now.main) s.web_main_wakeups += per_second;
            }
        }
        s.threads.assign(by_name.begin(), by_name.end());
        std::sort(s.threads.begin(), s.threads.end(),
                  [](const auto& a, const auto& b) { return a.second.first > b.second.first; });
        out.push_back(std::move(s));
    }
    return out;
}

// The programs' CPU use and wake-ups over `seconds`, measured together.
std::vector<Stretch> measure(std::chrono::seconds seconds, const std::vector<std::map<int, std::string>>& programs) {
    const Snapshot from = snapshot(programs);
    std::this_thread::sleep_for(seconds);
    return between(from, snapshot(programs));
}

// A stretch cut into pieces of `piece`: the whole, and each piece on its own.
struct Pieces {
    std::vector<Stretch> whole;
    std::vector<std::vector<Stretch>> each;
};

Pieces measure_in_pieces(std::chrono::seconds seconds, std::chrono::seconds piece,
                         const std::vector<std::map<int, std::string>>& programs) {
    std::vector<Snapshot> marks{snapshot(programs)};
    for (auto done = std::chrono::seconds(0); done + piece <= seconds; done += piece) {
        std::this_thread::sleep_until(marks.front().at + done + piece);
        marks.push_back(snapshot(programs));
    }
    Pieces out;
    out.whole = between(marks.front(), marks.back());
    for (std::size_t i = 1; i < marks.size(); ++i) out.each.push_back(between(marks[i - 1], marks[i]));
    return out;
}

void report_threads(const char* what, const Stretch& s) {
    std::fprintf(stderr, "%s: %.3f %% of a core (threads: %.3f); busiest threads (wake-ups/s, %% of a core):\n", what,
                 s.cpu_pct, s.thread_cpu_pct);
    for (std::size_t i = 0; i < s.threads.size() && i < 12; ++i)
        if (s.threads[i].second.first > 0.05)
            std::fprintf(stderr, "  %-44s %7.2f %7.3f\n", s.threads[i].first.c_str(), s.threads[i].second.first,
                         s.threads[i].second.second);
}

void count(benchmark::State& state, const std::string& prefix, const Stretch& s) {
    state.counters[prefix + "CPU_pct"] = s.cpu_pct;
    state.counters[prefix + "CPU_pct_threads"] = s.thread_cpu_pct;
    state.counters[prefix + "web_wakeups_per_s"] = s.web_wakeups;
    state.counters[prefix + "web_main_wakeups_per_s"] = s.web_main_wakeups;
}

std::chrono::seconds seconds_from(const char* variable, int otherwise) {
    const char* seconds_text = std::getenv(variable);
    return std::chrono::seconds(seconds_text ? std::atoi(seconds_text) : otherwise);
}

std::chrono::seconds idle_stretch() { return seconds_from("KELVARA_IDLE_SECONDS", 60); }
std::chrono::seconds hidden_stretch() { return seconds_from("KELVARA_HIDDEN_SECONDS", 150); }

// The hidden window's work comes in periods: the page's checks every 30 s and
// WebKit's memory-pressure reads every 5 s, in both programs. Each piece of
// the hidden stretch holds one such period, so that pieces compare; a one-off
// (a retried update check with the script contexts that WebKit builds for it,
// WebKit's check that the hidden web process still answers) lands in one
// piece, and the median of the pieces is the rate of a window at rest.
constexpr auto kHiddenPiece = std::chrono::seconds(30);

// The program's thread CPU over the floor's in each piece: median, lowest, highest.
struct Spread {
    double median = 0, low = 0, high = 0;
};

Spread ratio_spread(const std::vector<std::vector<Stretch>>& pieces, bool less_tracker) {
    std::vector<double> ratios;
    for (const auto& piece : pieces)
        if (piece[1].thread_cpu_pct > 0)
            ratios.push_back((piece[0].thread_cpu_pct - (less_tracker ? piece[0].tracker_cpu_pct : 0)) /
                             piece[1].thread_cpu_pct);
    if (ratios.empty()) return {};
    std::sort(ratios.begin(), ratios.end());
    const std::size_t n = ratios.size();
    const double median = n % 2 ? ratios[n / 2] : (ratios[n / 2 - 1] + ratios[n / 2]) / 2;
    return {median, ratios.front(), ratios.back()};
}

// The program's update checks. A released program asks a feed that answers;
// this build's feed (the dashboard's address of a development build, over
// plain http) is refused before any request, and a refused check is retried
// after one, two, four... minutes, each retry a round of bridge calls and of
// script contexts in the web process. Over the benchmark's few minutes that
// start-up back-off lands in the hidden stretch, which is then not the window
// at rest that a user's program reaches. So by default the program in this
// process asks an update feed of the benchmark's own on the loopback
// interface, over http allowed for it alone, which answers with the running
// version: no update, and the next check hours later.
// KELVARA_ANSWERING_FEED=0 keeps the build's own feed and its refusals.
class UpdateFeed {
public:
    // The updater as the program has it, counting the page's checks.
    class CountingUpdater : public UpdaterExtension {
    public:
        CountingUpdater(UpdaterOptions options, std::atomic<int>& checks)
            : UpdaterExtension(std::move(options)), checks_(checks) {}
        bool handle_command(App& app, CommandCall& call) override {
            if (call.command == "plugin:updater|check") ++checks_;
            return UpdaterExtension::handle_command(app, call);
        }

    private:
        std::atomic<int>& checks_;
    };

    explicit UpdateFeed(bool answering) : answering_(answering) {
        if (!answering_) return;
        server_.routes().Get("/api/updates/latest.json", [this](const httplib::Request&, httplib::Response& res) {
            ++requests_;
            std::lock_guard lock(mutex_);
            res.set_content(nlohmann::json{{"version", version_}}.dump(), "application/json");
        });
        server_.start();
    }

    // Points the program's parts at this feed: its updater counts checks and,
    // when the feed answers, reaches it over http.
    void adjust(AppParts& parts) {
        UpdaterOptions options;
        if (answering_) {
            options.schemes = {"https", "http"};
            parts.context.config.update_feed.endpoints = {server_.origin() + "/api/updates/latest.json"};
            std::lock_guard lock(mutex_);
            version_ = parts.context.config.version.to_string();
        }
        for (auto& extension : parts.extensions)
            if (std::dynamic_pointer_cast<UpdaterExtension>(extension))
                extension = std::make_shared<CountingUpdater>(options, checks_);
    }

    bool answering() const { return answering_; }
    int checks() const { return checks_; }
    int requests() const { return requests_; }

private:
    bool answering_;
    kt::LoopbackServer server_;
    std::mutex mutex_;
    std::string version_;
    std::atomic<int> checks_{0};
    std::atomic<int> requests_{0};
};

bool answering_feed() {
    const char* value = std::getenv("KELVARA_ANSWERING_FEED");
    return !value || std::string(value) != "0";
}

// The trivial WebKitGTK window, in a home of its own, its page loaded.
class Floor {
public:
    bool start() {
        const fs::path home = dir_.path() / "home", run = dir_.path() / "run";
        fs::create_directories(home);
        fs::create_directories(run);
        fs::permissions(run, fs::perms::owner_all);
        const kt::Environment env =
            kt::inherited_environment({{"HOME", home.string()}, {"XDG_RUNTIME_DIR", run.string()}},
                                      {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"});
        if (!process_.start({KELVARA_FLOOR_BINARY}, env, dir_.path() / "out", dir_.path() / "err")) return false;
        const auto begin = Clock::now();
        while (kt::read_whole_file(dir_.path() / "out").find("the page has loaded") == std::string::npos) {
            if (Clock::now() - begin > std::chrono::seconds(60) || !process_.running()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    void hide() const { process_.signal(SIGUSR1); }
    pid_t pid() const { return process_.pid(); }
    std::map<int, std::string> processes() const { return kt::process_tree(process_.pid()); }
    ~Floor() { process_.terminate(); }

private:
    kt::TempDir dir_;
    kt::ChildProcess process_;
};

bool have_session(benchmark::State& state) {
    if (std::getenv("DISPLAY") && std::getenv("DBUS_SESSION_BUS_ADDRESS")) return true;
    state.SkipWithError("needs a desktop session (scripts/with-session)");
    return false;
}

void BM_IdleProgram(benchmark::State& state) {
    if (!have_session(state)) return;
    const std::chrono::seconds stretch = idle_stretch();

    for (auto _ : state) {
        Floor floor;
        if (!floor.start()) return state.SkipWithError("the trivial web view did not load its page");
        kt::ShellEnv env;
        UpdateFeed feed(answering_feed());
        auto app = kt::build_desktop_program(env, {}, [&feed](AppParts& parts) { feed.adjust(parts); });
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
                const auto program = program_processes(getpid(), {floor.pid()});
                state.counters["PSS_MB_total"] = pss_mb(program);
                state.counters["floor_PSS_MB_total"] = pss_mb(floor.processes());
                auto shown = measure(stretch, {program, floor.processes()});
                report_threads("visible, the program", shown[0]);
                report_threads("visible, the trivial window", shown[1]);

                // As the close button does: the window goes to the tray.
                d.on_main([&d] { (void)d.app().get_window("main")->hide(); });
                floor.hide();
                // Asked before the settling, not after it: each question leaves
                // WebKit's script contexts alive for ten seconds more.
                const auto hidden_page = [&d] {
                    return d.js_until("return document.visibilityState;", R"("hidden")", std::chrono::seconds(5));
                };
                if (hidden_page() != R"("hidden")") error = "the page did not become hidden";
                std::this_thread::sleep_for(kHiddenSettle);
                const int checks_before = feed.checks();
                const auto pieces =
                    measure_in_pieces(hidden_stretch(), kHiddenPiece,
                                      {program_processes(getpid(), {floor.pid()}), floor.processes()});
                const auto& hidden = pieces.whole;
                state.counters["answering_feed"] = feed.answering() ? 1 : 0;
                state.counters["update_checks"] = feed.checks();
                state.counters["update_checks_hidden"] = feed.checks() - checks_before;
                state.counters["update_feed_requests"] = feed.requests();
                report_threads("hidden, the program", hidden[0]);
                report_threads("hidden, the trivial window", hidden[1]);
                std::fprintf(stderr, "hidden, by pieces of %llds (%% of a core from the threads: program, floor):\n",
                             static_cast<long long>(kHiddenPiece.count()));
                for (const auto& piece : pieces.each)
                    std::fprintf(stderr, "  %.3f %.3f (%.2fx)\n", piece[0].thread_cpu_pct, piece[1].thread_cpu_pct,
                                 piece[1].thread_cpu_pct > 0 ? piece[0].thread_cpu_pct / piece[1].thread_cpu_pct : 0);
                const Spread spread = ratio_spread(pieces.each, false);
                state.counters["hidden_vs_floor_threads_median"] = spread.median;
                state.counters["hidden_vs_floor_threads_low"] = spread.low;
                state.counters["hidden_vs_floor_threads_high"] = spread.high;
                state.counters["hidden_less_tracker_vs_floor_threads_median"] = ratio_spread(pieces.each, true).median;

                count(state, "visible_", shown[0]);
                count(state, "floor_visible_", shown[1]);
                count(state, "hidden_", hidden[0]);
                count(state, "floor_hidden_", hidden[1]);
                if (hidden[1].cpu_pct > 0) state.counters["hidden_vs_floor"] = hidden[0].cpu_pct / hidden[1].cpu_pct;
                if (shown[1].cpu_pct > 0) state.counters["visible_vs_floor"] = shown[0].cpu_pct / shown[1].cpu_pct;
                state.counters["hidden_tracker_CPU_pct"] = hidden[0].tracker_cpu_pct;
                if (hidden[1].thread_cpu_pct > 0) {
                    state.counters["hidden_vs_floor_threads"] = hidden[0].thread_cpu_pct / hidden[1].thread_cpu_pct;
                    // What the page and the rest of the program cost hidden,
                    // without the tracking that the floor does not do.
                    state.counters["hidden_less_tracker_vs_floor_threads"] =
                        (hidden[0].thread_cpu_pct - hidden[0].tracker_cpu_pct) / hidden[1].thread_cpu_pct;
                }
            },
            on_run_event);
        if (!error.empty()) return state.SkipWithError(error.c_str());
    }
}
BENCHMARK(BM_IdleProgram)->Iterations(1)->Unit(benchmark::kSecond);

// The program itself (kelvara-time as a user starts it, with its first
// screen) with its window shown: CPU over the stretch and memory, beside the
// trivial window.
void BM_IdleProgramProcess(benchmark::State& state) {
    if (!have_session(state)) return;
    for (auto _ : state) {
        Floor floor;
        if (!floor.start()) return state.SkipWithError("the trivial web view did not load its page");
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
        const auto processes = kt::process_tree(program.pid());
        state.counters["PSS_MB_total"] = pss_mb(processes);
        state.counters["floor_PSS_MB_total"] = pss_mb(floor.processes());
        const auto shown = measure(idle_stretch(), {processes, floor.processes()});
        report_threads("visible, the program (first screen)", shown[0]);
        count(state, "visible_", shown[0]);
        count(state, "floor_visible_", shown[1]);
        program.terminate();
    }
}
BENCHMARK(BM_IdleProgramProcess)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
