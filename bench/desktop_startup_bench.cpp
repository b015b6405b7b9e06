// The desktop program's start: from launching a process to the page loaded in
// its window, and the memory of the whole program once the window shows the
// page (proportional set size, from /proc/PID/smaps_rollup, of the native
// process and every process it started: the web view's web and network
// processes). Each iteration is a fresh process (this program started again
// in the child role), so that library loading and GTK's start count.
// Run on a display: scripts/with-session build/release/bench/desktop_startup_bench
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shell/gtk/gtk_app.h"

extern char** environ;

namespace kelvara {
namespace {

namespace fs = std::filesystem;
constexpr const char* kChildRole = "KELVARA_BENCH_DESKTOP_CHILD";

long pss_kb(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string key;
    long value = 0;
    while (in >> key) {
        if (key == "Pss:") {
            in >> value;
            return value;
        }
        in.ignore(1 << 16, '\n');
    }
    return 0;
}

// PSS of `root` and all its descendants, by process name.
std::map<std::string, long> tree_pss_kb(int root) {
    std::map<int, int> parent;
    std::map<int, std::string> name;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string dir = entry.path().filename();
        if (dir.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        int ppid = 0;
        rest >> state >> ppid;
        parent[std::stoi(dir)] = ppid;
        name[std::stoi(dir)] = line.substr(open + 1, close - open - 1);
    }
    std::map<std::string, long> out;
    for (const auto& [pid, ppid] : parent) {
        bool inside = false;
        for (int p = pid; p > 1 && !inside; p = parent.count(p) ? parent[p] : 0) inside = p == root;
        if (inside) out[name[pid]] += pss_kb(pid);
    }
    return out;
}

// The child: builds the desktop application with the real page, reports the
// moment the page has loaded, lets it settle, reports the memory, ends.
int child_main() {
    const int report = std::atoi(std::getenv(kChildRole));
    auto temp = fs::temp_directory_path() / ("kelvara-bench-" + std::to_string(getpid()));
    fs::create_directories(temp / "run");
    fs::permissions(temp / "run", fs::perms::owner_all);
    const std::string home = (temp / "home").string(), run = (temp / "run").string();
    GtkOptions options;
    options.register_url_handler = false;
    AppBuilder builder([options](AppParts parts) { return build_gtk_app(std::move(parts), options); });
    builder.args({"kelvara-time"}).handle_exit_signals(false).env([home, run](const char* name) -> std::optional<std::string> {
        if (std::string_view(name) == "HOME") return home;
        if (std::string_view(name) == "XDG_RUNTIME_DIR") return run;
        const char* value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    });
    builder.invoke_handler([](App&, CommandCall& call) {
        if (call.command == "get_tracking_status") return call.reply.resolve(true);
        return false;
    });
    auto built = builder.build(build_app_context(embedded_page_files()));
    if (!built || !built->app) return 2;
    auto& app = dynamic_cast<GtkShellApp&>(*built->app);
    std::thread watcher([&app, report] {
        bool loaded = false;
        for (int i = 0; i < 2000 && !loaded; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            std::promise<bool> p;
            auto f = p.get_future();
            if (!app.post([&app, &p] {
                    auto w = app.main_window();
                    p.set_value(w && w->page_loaded());
                }))
                break;
            loaded = f.get();
        }
        dprintf(report, "loaded\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        const auto pss = tree_pss_kb(getpid());
        for (const auto& [name, kb] : pss) dprintf(report, "%s %ld\n", name.c_str(), kb);
        dprintf(report, "end\n");
        app.request_exit(0);
    });
    const int status = app.run({});
    watcher.join();
    std::error_code ec;
    fs::remove_all(temp, ec);
    return status;
}

void BM_DesktopStartToPageLoaded(benchmark::State& state) {
    if (!std::getenv("DISPLAY")) {
        state.SkipWithError("needs a display (scripts/with-session)");
        return;
    }
    std::map<std::string, double> pss_total;
    double loaded_total = 0;
    int runs = 0;
    for (auto _ : state) {
        int fds[2];
        if (pipe(fds) != 0) {
            state.SkipWithError("pipe");
            return;
        }
        std::vector<std::string> env_text;
        for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
        env_text.push_back(std::string(kChildRole) + "=" + std::to_string(fds[1]));
        std::vector<char*> envp;
        for (auto& v : env_text) envp.push_back(v.data());
        envp.push_back(nullptr);
        std::string exe = "/proc/self/exe";
        char* argv[] = {exe.data(), nullptr};
        const auto start = std::chrono::steady_clock::now();
        pid_t pid = 0;
        if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()) != 0) {
            state.SkipWithError("spawn");
            return;
        }
        close(fds[1]);
        FILE* in = fdopen(fds[0], "r");
        char line[512];
        std::map<std::string, double> pss;
        double loaded_ms = -1;
        while (std::fgets(line, sizeof line, in)) {
            std::string text(line);
            if (text == "loaded\n") {
                loaded_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            } else if (text == "end\n") {
                break;
            } else {
                std::istringstream fields(text);
                std::string name;
                long kb = 0;
                fields >> name >> kb;
                pss[name] += static_cast<double>(kb) / 1024.0;
            }
        }
        std::fclose(in);
        int status = 0;
        waitpid(pid, &status, 0);
        if (loaded_ms < 0) {
            state.SkipWithError("the child did not load the page");
            return;
        }
        state.SetIterationTime(loaded_ms / 1000.0);
        loaded_total += loaded_ms;
        for (const auto& [name, mb] : pss) pss_total[name] += mb;
        ++runs;
    }
    double total = 0;
    for (const auto& [name, mb] : pss_total) {
        state.counters["PSS_MB_" + name] = mb / runs;
        total += mb / runs;
    }
    state.counters["PSS_MB_total"] = total;
    state.counters["loaded_ms"] = loaded_total / runs;
}
BENCHMARK(BM_DesktopStartToPageLoaded)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace kelvara

int main(int argc, char** argv) {
    if (std::getenv(kelvara::kChildRole)) return kelvara::child_main();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
