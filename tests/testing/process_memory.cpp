/*
 * Reads /proc to find the processes below a given one and the memory share of a single process.
 * Processes may end during the reading, so unreadable entries are skipped or count as 0.
 */
#include "testing/process_memory.h"

#include <filesystem>
#include <sstream>
#include <system_error>

#include "testing/temp_dir.h"

namespace kelvara::testing {

namespace fs = std::filesystem;

std::map<int, std::string> process_tree(int root) {
    std::map<int, int> parent;
    std::map<int, std::string> name;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string dir = it->path().filename();
        if (dir.empty() || dir.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process that ends while we look reads as empty and is skipped.
        const std::string stat = read_whole_file(it->path() / "stat");
        // A name may itself hold spaces and parentheses, so it ends at the last ")". "7 (a (b) c)
        // S 3" gives the name "a (b) c", and close + 2 lands on the state S, before the parent 3.
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 2 > stat.size()) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        int ppid = 0;
        rest >> state >> ppid;
        parent[std::stoi(dir)] = ppid;
        name[std::stoi(dir)] = stat.substr(open + 1, close - open - 1);
    }
    std::map<int, std::string> out;
    for (const auto& [pid, ppid] : parent) {
        bool inside = false;
        // Climbs from the process towards init until it meets root. A parent that was not listed
        // gives 0 and ends the climb.
        for (int p = pid; p > 1 && !inside; p = parent.count(p) ? parent[p] : 0) inside = p == root;
        if (inside) out[pid] = name[pid];
    }
    return out;
}

double pss_mb(int pid) {
    std::istringstream rollup(read_whole_file("/proc/" + std::to_string(pid) + "/smaps_rollup"));
    std::string key;
    while (rollup >> key) {
        if (key == "Pss:") {
            double kb = 0;
            rollup >> kb;
            return kb / 1024.0;
        }
        // Drops the rest of the line so that the next word read is a key again.
        rollup.ignore(1 << 16, '\n');
    }
    return 0;
}

}  // namespace kelvara::testing
