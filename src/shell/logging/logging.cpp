/*
 * Writes the program's log to a file of limited size and takes log lines from the page.
 * install_log_file opens a RotatingFileSink, gives it a formatter and registers a closure that
 * turns each record into a spdlog message for it. When a line would overfill the file, the sink
 * renames the file with a UTC stamp, opens a new one and deletes the oldest set-aside files beyond
 * the number to keep. The LogFile handed back owns the registration: its destructor takes the
 * closure off and flushes. LoggingExtension holds that object from initialize to shut_down.
 */
#include "shell/logging/logging.h"

#include <spdlog/details/file_helper.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <ctime>
#include <mutex>
#include <system_error>
#include <tuple>
#include <vector>

#include "shell/core/app.h"
#include "shell/core/extension_args.h"
#include "support/files.h"
#include "support/log.h"

namespace kelvara {

namespace fs = std::filesystem;

namespace {

std::string_view level_text(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace: return "TRACE";
        case spdlog::level::debug: return "DEBUG";
        case spdlog::level::info: return "INFO";
        case spdlog::level::warn: return "WARN";
        // Covers err and also critical, for which the log has no word of its own.
        default: return "ERROR";
    }
}

// "%*": the level in capitals, as the log reads ("INFO", "WARN", "ERROR").
class UpperLevelFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        const std::string_view text = level_text(msg.level);
        dest.append(text.data(), text.data() + text.size());
    }
    // spdlog copies a formatter by cloning its flags, so a custom flag has to supply this.
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<UpperLevelFlag>(); }
};

spdlog::level::level_enum to_spdlog(LogLevel level) {
    switch (level) {
        case LogLevel::Trace: return spdlog::level::trace;
        case LogLevel::Debug: return spdlog::level::debug;
        case LogLevel::Info: return spdlog::level::info;
        case LogLevel::Warn: return spdlog::level::warn;
        case LogLevel::Error: return spdlog::level::err;
    }
    // Reached only by a value outside the enumeration. The switch has no default, so a compiler
    // can warn when a new level is left out.
    return spdlog::level::info;
}

// Every field is zero-padded, as in "2031-05-01_09-03-07", so comparing stamps as text orders them
// by time. UTC keeps a clock change for summer time from disturbing that order.
std::string utc_stamp(std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d_%H-%M-%S", &tm);
    return text;
}

// A set-aside file's name after the stem: "_YYYY-MM-DD_HH-MM-SS" and an
// optional "_N" (a second rotation within the same second), then ".log".
// Gives the sort key (stamp, N), or none for other files.
std::optional<std::pair<std::string, unsigned long>> set_aside_key(const std::string& name, const std::string& stem) {
    static constexpr std::string_view kPattern = "_dddd-dd-dd_dd-dd-dd";
    // The 4 is the length of ".log". With the stem "app" the shortest match has 3 + 20 + 4 = 27
    // characters, so the live file "app.log" is turned away here and can never be pruned. This
    // check also keeps the indexing of rest below within bounds.
    if (name.size() < stem.size() + kPattern.size() + 4 || name.compare(0, stem.size(), stem) != 0) return std::nullopt;
    if (name.compare(name.size() - 4, 4, ".log") != 0) return std::nullopt;
    const std::string rest = name.substr(stem.size(), name.size() - stem.size() - 4);
    for (std::size_t i = 0; i < kPattern.size(); ++i) {
        const char c = rest[i];
        // A 'd' in the pattern stands for one digit; any other character must match itself.
        if (kPattern[i] == 'd' ? (c < '0' || c > '9') : c != kPattern[i]) return std::nullopt;
    }
    unsigned long n = 0;
    if (rest.size() > kPattern.size()) {
        const std::string suffix = rest.substr(kPattern.size());
        // An underscore and one to seven digits, so n stays at or below 9999999 and cannot
        // overflow.
        if (suffix.size() < 2 || suffix.size() > 8 || suffix[0] != '_') return std::nullopt;
        for (std::size_t i = 1; i < suffix.size(); ++i) {
            if (suffix[i] < '0' || suffix[i] > '9') return std::nullopt;
            n = n * 10 + static_cast<unsigned long>(suffix[i] - '0');
        }
    }
    // "app_2031-05-01_09-03-07_2.log" gives ("2031-05-01_09-03-07", 2), and without a suffix N is
    // 0. As a number, 10 sorts after 2, which it would not do as text.
    return std::make_pair(rest.substr(1, kPattern.size() - 1), n);
}

// base_sink takes its mutex in log and flush before calling sink_it_ and flush_, so the private
// methods need no lock. They must not call the public log or flush, which would lock the same
// mutex again.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    RotatingFileSink(fs::path dir, LogFileOptions options) : dir_(std::move(dir)), options_(std::move(options)) {
        path_ = dir_ / (options_.stem + ".log");
        open_file();
        // Files set aside by an older version may still be 0644.
        std::error_code ec;
        for (const auto& aside : set_aside_files()) (void)make_file_private(aside.path, false, ec);
        // The file is opened for appending, so what an earlier run left counts towards the limit.
        size_ = file_.size();
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        // With a limit of 100, a file of 80 bytes takes a line of 20, while one of 90 is rotated
        // first. An empty file is never rotated, so a line longer than the limit is written whole
        // into a file of its own.
        if (size_ > 0 && size_ + line.size() > options_.max_bytes) rotate();
        file_.write(line);
        size_ += line.size();
        // Flushed after each line, so that a crash does not lose lines still in the stdio buffer.
        file_.flush();
    }
    void flush_() override { file_.flush(); }

private:
    void rotate() {
        const std::string stamp = utc_stamp(options_.clock());
        fs::path aside = dir_ / (options_.stem + "_" + stamp + ".log");
        std::error_code ec;
        // Two rotations within one second must not overwrite each other.
        for (unsigned n = 1; fs::exists(aside, ec) && n < 1000; ++n)
            aside = dir_ / (options_.stem + "_" + stamp + "_" + std::to_string(n) + ".log");
        // Closed before the rename, because an open handle would follow the file to its new name.
        file_.close();
        fs::rename(path_, aside, ec);
        // When the rename fails the file goes on growing rather than losing lines.
        open_file();
        // After a failed rename this is the old, large size, so the next line tries to rotate
        // again.
        size_ = file_.size();
        // ec still holds the outcome of the rename, as open_file uses an error code of its own.
        // Without a newly set-aside file there is nothing more to prune.
        if (!ec) prune();
    }

    // The log names what the user was doing: 0600 however lax the umask, and an
    // older 0644 file is tightened. A failure here shows when spdlog opens it.
    void open_file() {
        std::error_code ec;
        (void)make_file_private(path_, true, ec);
        // False means do not truncate: lines already in the file stay.
        file_.open(path_.string(), false);
    }

    struct SetAside {
        std::pair<std::string, unsigned long> key;
        fs::path path;
    };

    // The set-aside files of this log in the folder, in no order.
    std::vector<SetAside> set_aside_files() const {
        std::vector<SetAside> found;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(dir_, ec)) {
            // Files whose names do not fit the pattern are left out, so pruning cannot touch them.
            if (auto key = set_aside_key(entry.path().filename().string(), options_.stem))
                found.push_back({std::move(*key), entry.path()});
        }
        return found;
    }

    void prune() {
        auto found = set_aside_files();
        if (found.size() <= options_.keep) return;
        std::sort(found.begin(), found.end(), [](const SetAside& a, const SetAside& b) {
            // Oldest first, by stamp and then by N.
            return std::tie(a.key, a.path) < std::tie(b.key, b.path);
        });
        std::error_code ec;
        // With 5 files and 3 to keep, indexes 0 and 1 are removed. A file that cannot be removed
        // is passed over and found again at the next rotation.
        for (std::size_t i = 0; i + options_.keep < found.size(); ++i) fs::remove(found[i].path, ec);
    }

    fs::path dir_;
    fs::path path_;
    LogFileOptions options_;
    spdlog::details::file_helper file_;
    std::size_t size_ = 0;
};

class InstalledLogFile final : public LogFile {
public:
    explicit InstalledLogFile(std::shared_ptr<RotatingFileSink> sink) : sink_(std::move(sink)) {}
    ~InstalledLogFile() override {
        // Takes the closure off the log before the last flush, so that the flush comes after the
        // lines already handed to the sink.
        set_log_sink(nullptr, LogLevel::Info);
        flush();
    }
    void flush() override {
        try {
            // spdlog reports a failed flush by throwing, and this also runs in the destructor,
            // where an escaping exception would end the program.
            sink_->flush();
        } catch (...) {
        }
    }

private:
    std::shared_ptr<RotatingFileSink> sink_;
};

}  // namespace

Result<std::shared_ptr<LogFile>> install_log_file(const fs::path& dir, LogFileOptions options) {
    std::error_code ec;
    if (!create_private_directories(dir, ec))
        return unexpected("cannot create the log directory " + dir.string() + ": " + ec.message());
    std::shared_ptr<RotatingFileSink> sink;
    // spdlog throws when it cannot open the file; here that becomes an error result, and no sink
    // has been registered yet.
    try {
        sink = std::make_shared<RotatingFileSink>(dir, options);
    } catch (const std::exception& e) {
        return unexpected(std::string("cannot open the log file: ") + e.what());
    }
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc, "\n");
    // The flag must be added before the pattern is set, since set_pattern is what looks up "%*".
    // "%n" prints the logger name, which carries the record's target.
    formatter->add_flag<UpperLevelFlag>('*').set_pattern("[%Y-%m-%d][%H:%M:%S][%n][%*] %v");
    sink->set_formatter(std::move(formatter));

    auto clock = options.clock;
    set_log_sink(
        [sink, clock](LogLevel level, std::string_view target, std::string_view message) {
            // The message only views the caller's text; that is enough because the sink formats it
            // before log returns.
            spdlog::details::log_msg msg(spdlog::string_view_t(target.data(), target.size()), to_spdlog(level),
                                         spdlog::string_view_t(message.data(), message.size()));
            // Replaces the time spdlog took itself, so that lines and the stamps of set-aside
            // files follow the same clock.
            msg.time = clock();
            try {
                sink->log(msg);
            } catch (...) {
                // A full disk must not take the program down with it.
            }
        },
        LogLevel::Info);
    return std::shared_ptr<LogFile>(std::make_shared<InstalledLogFile>(sink));
}

Result<StartDecision> LoggingExtension::initialize(App& app) {
    const auto& dir = app.paths().log_dir;
    if (!dir) return forward_error(dir);
    auto file = install_log_file(*dir, options_);
    if (!file) return forward_error(file);
    file_ = std::move(*file);
    return StartDecision::go_on();
}

// Drops the extension's hold; the closure comes off the log once no one else holds the LogFile.
void LoggingExtension::shut_down(App&) { file_.reset(); }

namespace {

// plugin:log|log: a line of the page's into the log, its line breaks escaped.
Result<void> log_from_page(const CommandCall& call) {
    auto level = optional_count(call, "level");
    if (!level) return forward_error(level);
    // The empty case is tested first, as a missing level must not be dereferenced.
    if (!*level || **level < 1 || **level > 5)
        return unexpected("command plugin:log|log needs a level from 1 (trace) to 5 (error)");
    auto message = required_text(call, "message");
    if (!message) return forward_error(message);
    std::string line;
    line.reserve(message->size());
    for (char c : *message) {
        // Keeps one message on one line, so text from the page cannot pass for a separate record
        // with its own time and level.
        if (c == '\n') line += "\\n";
        else if (c == '\r') line += "\\r";
        else line += c;
    }
    // The page counts levels from 1 and the enumeration from 0, so 3 becomes 2, which is Info.
    log_record(static_cast<LogLevel>(**level - 1), "webview", line);
    return {};
}

}  // namespace

bool LoggingExtension::handle_command(App&, CommandCall& call) {
    // False leaves a command that is not this extension's unanswered.
    if (call.command != "plugin:log|log") return false;
    return reply_null_or_error(call, log_from_page(call));
}

}  // namespace kelvara
