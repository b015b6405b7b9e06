#include "testing/fake_xdg_open.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace kelvara::testing {

std::filesystem::path fake_xdg_open(const std::filesystem::path& dir) {
    const std::filesystem::path script = dir / "fake-xdg-open";
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.tmp\"\n"
                             "mv \"$0.tmp\" \"$0.out\"\n";
    chmod(script.c_str(), 0755);
    return script;
}

std::string fake_xdg_open_run(const std::filesystem::path& script) {
    const std::filesystem::path out = script.string() + ".out";
    wait_until([&] { return std::filesystem::exists(out); }, std::chrono::seconds(5));
    std::string text = read_whole_file(out);
    std::error_code ignored;
    std::filesystem::remove(out, ignored);
    return text;
}

}  // namespace kelvara::testing
