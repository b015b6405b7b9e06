/*
 * Builds the value of a desktop entry's Exec key from an argument list. The text passes two layers
 * of escaping whose order matters: quoted_argument quotes each argument for the Exec syntax, then
 * desktop_exec_value doubles the backslashes of the joined line for the key file.
 * program_exec_value puts the program path in front of the arguments and hands the list on.
 */
#include "shell/core/desktop_entry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace kelvara {

namespace fs = std::filesystem;

namespace {

bool has_control(std::string_view text) {
    for (char c : text) {
        // Where char is signed, UTF-8 bytes from 0x80 up would be negative and count as control
        // characters without this cast.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) return true;
    }
    return false;
}

std::string quoted_argument(std::string_view arg) {
    constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
    std::string out;
    // An empty argument needs the quotes, or it would vanish between two spaces.
    const bool quote = arg.empty() || arg.find_first_of(kReserved) != std::string_view::npos;
    if (quote) out += '"';
    for (char c : arg) {
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
        if (c == '%') out += '%';
        out += c;
    }
    if (quote) out += '"';
    return out;
}

}  // namespace

Result<std::string> desktop_exec_value(const std::vector<std::string>& argv, std::string_view field_code) {
    if (argv.empty()) return unexpected("a desktop entry needs a program to run");
    std::string exec;
    for (const auto& arg : argv) {
        if (has_control(arg)) return unexpected("a program path or argument with a control character cannot be written to a desktop entry");
        if (!exec.empty()) exec += ' ';
        exec += quoted_argument(arg);
    }
    if (!field_code.empty()) {
        // Added without quoted_argument, which would turn "%u" into the literal text "%%u".
        exec += ' ';
        exec += field_code;
    }
    // The key file's own escape: a backslash is written as two.
    std::string value;
    // For example the argument a$b was quoted as "a\$b" above and leaves here as "a\\$b".
    for (char c : exec) {
        if (c == '\\') value += '\\';
        value += c;
    }
    return value;
}

Result<fs::path> running_program_path() {
    std::error_code ec;
    fs::path path = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return unexpected("cannot find the running program: " + ec.message());
    return path;
}

Result<std::string> program_exec_value(fs::path program, const std::vector<std::string>& args,
                                       std::string_view field_code) {
    if (program.empty()) {
        auto running = running_program_path();
        if (!running) return forward_error(running);
        program = *running;
    }
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return desktop_exec_value(argv, field_code);
}

}  // namespace kelvara
