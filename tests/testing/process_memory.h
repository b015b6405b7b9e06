#pragma once
// The desktop program is three processes (its own and WebKit's web and network
// processes): its memory is read over the whole tree below the one we started.
#include <map>
#include <string>

namespace kelvara::testing {

// `root` and every process below it, with their names.
std::map<int, std::string> process_tree(int root);

// The proportional set size of one process in MB; 0 when it cannot be read.
double pss_mb(int pid);

}  // namespace kelvara::testing
