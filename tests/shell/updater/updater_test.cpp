// Self-update from a feed on a loopback server to a program file of the
// test's own: the check keeps the offer, the download reports its progress,
// only a verified update replaces the program, and nothing is left beside it.
#include <httplib.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "shell/command_session.h"
#include "shell/updater/update_files.h"
#include "shell/updater/update_signature.h"
#include "shell/updater/updater.h"
#include "testing/loopback_http.h"
#include "update_signing.h"

namespace kelvara {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::bytes_of;
using testing::ShellEnv;
using testing::TestSigner;

// A xorshift generator with a fixed seed: every call returns the same sequence, so equal sizes
// give equal bytes and a shorter result is the beginning of a longer one. Tests below rely on this
// when they sign one call's result and serve another's.
std::string random_bytes(std::size_t size) {
    std::string out(size, '\0');
    // The state must not be zero, because xorshift would then produce nothing but zeros.
    std::uint32_t x = 2463534242u;
    for (auto& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return out;
}

// The feed, the update and some servers that misbehave.
class UpdateServer {
public:
    // All routes are registered before the server starts. The handlers use the members through
    // this, so shared data is read under the mutex and the counters and flags are atomic.
    UpdateServer() {
        auto& routes = http_.routes();
        routes.Get("/feed.json", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            res.set_content(feed_.dump(), "application/json");
        });
        routes.Get("/update", [this](const httplib::Request&, httplib::Response& res) {
            // Counted on arrival, before any answer, so an unchanged count proves that no request
            // for the update's bytes got here. Requests for the feed and the redirect hops are not
            // counted.
            ++update_requests_;
            std::lock_guard lock(mutex_);
            res.set_content(update_, "application/octet-stream");
        });
        // No length given: the pieces are sent as they come.
        routes.Get("/update-chunked", [this](const httplib::Request&, httplib::Response& res) {
            ++update_requests_;
            std::string body;
            {
                // The body is copied under the lock because the provider below runs after this
                // handler has returned. A later set_update then cannot change a download that is
                // under way.
                std::lock_guard lock(mutex_);
                body = update_;
            }
            res.set_chunked_content_provider("application/octet-stream",
                                             [body](std::size_t offset, httplib::DataSink& sink) {
                                                 // The offset is the number of bytes already sent, so
                                                 // reaching the size ends the stream; an empty update
                                                 // ends at the first call.
                                                 if (offset >= body.size()) {
                                                     sink.done();
                                                     return true;
                                                 }
                                                 // An update of 1048699 bytes goes out as sixteen
                                                 // pieces of 64 KiB and a last one of 123 bytes.
                                                 const std::size_t n = std::min<std::size_t>(64 * 1024, body.size() - offset);
                                                 return sink.write(body.data() + offset, n);
                                             });
        });
        routes.Get(R"(/redirect/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            // The number counts down to /redirect/0, which leads to /update. So /redirect/2 takes
            // three redirects in all, and /redirect/5 takes six.
            const int left = std::stoi(req.matches[1]);
            res.set_redirect(left == 0 ? "/update" : "/redirect/" + std::to_string(left - 1));
        });
        routes.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
        // A few bytes, then silence until the client gives up or the test ends.
        routes.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/octet-stream", [this](std::size_t offset, httplib::DataSink& sink) {
                // The first call sends 1000 bytes so that the client sees a download in progress.
                // The temporary string lives until the write has returned.
                if (offset == 0) return sink.write(std::string(1000, 'x').data(), 1000);
                // Waits at most 3000 times 10 ms, about 30 seconds, and looks at each turn whether
                // the test is ending or the client has gone.
                for (int i = 0; i < 3000 && !stopping_ && sink.is_writable(); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                // Returning false breaks the transfer off, so the client never sees a proper end
                // of the body.
                return false;
            });
        });
        http_.start();
    }
    ~UpdateServer() {
        // Set before the server is stopped, so that a handler waiting in /stall leaves its loop
        // instead of sleeping out the rest of its 30 seconds.
        stopping_ = true;
        http_.stop();
    }

    std::string url(std::string_view path) const { return http_.origin() + std::string(path); }
    void set_update(std::string bytes) {
        std::lock_guard lock(mutex_);
        update_ = std::move(bytes);
    }
    // Replaces the whole feed document. It affects later checks only; the bytes served are set
    // apart, with set_update, so offer and content can disagree on purpose.
    void offer(const std::string& url, const std::string& signature, const std::string& version = "0.6.0") {
        std::lock_guard lock(mutex_);
        feed_ = {{"version", version},
                 {"notes", "Faster sync"},
                 {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signature}}}}}};
    }
    int update_requests() const { return update_requests_; }

private:
    std::atomic<bool> stopping_{false};
    std::atomic<int> update_requests_{0};
    std::mutex mutex_;
    json feed_ = json::object();
    std::string update_;
    // Last, so that it ends first: its handlers use the members above.
    testing::LoopbackServer http_;
};

// The headless application with the updater alone; a download's reply is
// waited for longer than other commands'.
class UpdaterSession : public testing::CommandSession {
public:
    UpdaterSession(const ShellEnv& env, AppContext context, UpdaterOptions options)
        : CommandSession(env, std::make_shared<UpdaterExtension>(std::move(options)), std::move(context)) {
        // Large downloads and the stalled one are answered late, so the base class's limit on
        // waiting for a reply is set here.
        reply_wait_ = std::chrono::seconds(60);
    }

    // The handle of the update the feed offers now.
    std::uint64_t check() {
        // Returns 0 when no update is offered. The expectation does not stop the test, since a
        // fatal assertion cannot be used in a function that returns a value.
        const json found = call("plugin:updater|check");
        EXPECT_TRUE(found.contains("ok") && found["ok"].is_object()) << found;
        return found.contains("ok") && found["ok"].is_object() ? found["ok"]["rid"].get<std::uint64_t>() : 0;
    }
    // The download events sent so far, payloads only.
    std::vector<json> download_events() {
        // Events pile up over the whole session, so a test with several downloads must note the
        // count before each one.
        std::vector<json> events;
        for (const auto& e : app().emitted())
            if (e.event == UpdaterExtension::kDownloadEvent) events.push_back(json::parse(e.payload));
        return events;
    }
};

class UpdaterTest : public ::testing::Test {
protected:
    // Sets up an old program in a folder of its own and points the updater at it, so an install
    // replaces this file and not the running test.
    UpdaterTest() {
        folder_ = dir_.path() / "bin";
        fs::create_directories(folder_);
        target_ = folder_ / "kelvara-time";
        std::ofstream(target_, std::ios::binary) << kOldProgram;
        // 0751 is an unlikely default, so an installed file that did not take over the old
        // program's mode would be noticed. chmod sets it exactly, whatever the umask.
        chmod(target_.c_str(), 0751);
        options_.schemes = {"https", "http"};
        options_.install_target = target_;
        // One second keeps the test of the silent server short; the shut-down test raises it
        // again.
        options_.stall_seconds = 1;
    }

    // Built anew for each session, with this test's feed address and the public key of the signer
    // that the fixture holds.
    AppContext context() const {
        AppContext context = testing::test_context();
        context.config.update_feed.endpoints = {server_.url("/feed.json")};
        context.config.update_feed.public_key = signer_.key_text();
        return context;
    }

    // The program's folder holds the program and nothing else.
    void expect_only_the_program(const std::string& content, const char* when) {
        std::vector<std::string> names;
        // Listing the whole folder catches any leftover, whatever its name, so the check does not
        // depend on how waiting files are called.
        for (const auto& entry : fs::directory_iterator(folder_)) names.push_back(entry.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"kelvara-time"}) << when;
        // Compared as a bool so that a failure does not print a megabyte of binary data.
        EXPECT_TRUE(testing::read_file(target_) == content) << when;
        struct stat st {};
        ASSERT_EQ(stat(target_.c_str(), &st), 0);
        // The mask includes the set-id and sticky bits, so those must not appear either.
        EXPECT_EQ(st.st_mode & 07777, 0751u) << when;
    }
    void reset_program() {
        // An earlier round may have put another file here, so content and mode are both written
        // again.
        std::ofstream(target_, std::ios::binary | std::ios::trunc) << kOldProgram;
        chmod(target_.c_str(), 0751);
    }

    static constexpr const char* kOldProgram = "the old program";
    ShellEnv env_;
    testing::TempDir dir_;
    fs::path folder_;
    fs::path target_;
    TestSigner signer_;
    UpdateServer server_;
    UpdaterOptions options_;
};

TEST_F(UpdaterTest, InstallsAVerifiedUpdateInPlaceOfTheProgram) {
    const std::string update = random_bytes(1024 * 1024 + 123);
    server_.set_update(update);
    struct Round {
        const char* path;
        bool prehashed;
        std::optional<std::uint64_t> content_length;
    };
    // Through redirects with a known length and a prehashed signature; in
    // pieces of unknown length with a plain one.
    const Round rounds[] = {{"/redirect/2", true, update.size()}, {"/update-chunked", false, std::nullopt}};
    UpdaterSession s(env_, context(), options_);
    ASSERT_TRUE(s);
    s.run([&] {
        for (const auto& round : rounds) {
            reset_program();
            server_.offer(server_.url(round.path), signer_.sign(bytes_of(update), round.prehashed));
            // The session keeps the events of earlier rounds, and this count tells where the new
            // ones begin.
            const auto before = s.download_events().size();
            const std::uint64_t rid = s.check();
            // The onEvent number comes back as the channel in every event, which is how the caller
            // tells its download from others.
            EXPECT_EQ(s.call("plugin:updater|download_and_install", {{"rid", rid}, {"onEvent", 7}}), json({{"ok", nullptr}}))
                << round.path;
            expect_only_the_program(update, round.path);

            auto events = s.download_events();
            events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(before));
            // Four means at least two Progress events, so an update delivered in a single piece
            // would fail. It also makes front() and back() below valid.
            ASSERT_GE(events.size(), 4u) << round.path;  // Started, Progress in pieces, Finished
            json started_data = json::object();
            // When the length is unknown, the key is left out altogether instead of being sent as
            // null or 0.
            if (round.content_length) started_data["contentLength"] = *round.content_length;
            EXPECT_EQ(events.front(), json({{"channel", 7}, {"event", "Started"}, {"data", started_data}})) << round.path;
            EXPECT_EQ(events.back(), json({{"channel", 7}, {"event", "Finished"}, {"data", json::object()}})) << round.path;
            std::uint64_t sum = 0;
            // Skips the first and the last event, which are Started and Finished.
            for (std::size_t i = 1; i + 1 < events.size(); ++i) {
                EXPECT_EQ(events[i]["channel"], 7);
                EXPECT_EQ(events[i]["event"], "Progress");
                sum += events[i]["data"]["chunkLength"].get<std::uint64_t>();
            }
            // The pieces must add up to the exact size, so neither a lost chunk nor one reported
            // twice goes unnoticed. Bytes of the redirect answers must not be counted either.
            EXPECT_EQ(sum, update.size()) << round.path;
        }
    });
}

TEST_F(UpdaterTest, RefusedUpdatesLeaveTheProgramAsItWas) {
    const std::string update = random_bytes(100 * 1000);
    server_.set_update(update);
    // The limit is 65537 bytes. The small update of 65536 stays below it and the one of 100000
    // exceeds it, so only the two cases about size run into it.
    options_.max_download_bytes = 64 * 1024 + 1;
    // The generator repeats itself, so this is a valid signature of the bytes in small. Cases that
    // use it therefore fail for their own reason and not over the signature.
    const std::string genuine = signer_.sign(bytes_of(random_bytes(64 * 1024)));
    const std::string small = random_bytes(64 * 1024);
    const struct {
        const char* name;
        std::string update;  // what the server sends
        const char* path;
        std::string signature;
        std::string error;
    } cases[] = {
        {"signed for other bytes", small, "/update", signer_.sign(bytes_of(random_bytes(100))),
         std::string(kUpdateSignatureMismatch)},
        {"signed with another key", small, "/update", TestSigner().sign(bytes_of(small)), std::string(kUpdateOtherKey)},
        {"an unreadable signature", small, "/update", "c2ln", std::string(kUpdateSignatureUnreadable)},
        {"larger than the cap, length given", update, "/update", genuine,
         "the update is larger than the limit of 65537 bytes"},
        {"larger than the cap, length not given", update, "/update-chunked", genuine,
         "the update is larger than the limit of 65537 bytes"},
        {"not there", small, "/missing", genuine, "the update download answered with status 404"},
        {"too many redirects", small, "/redirect/5", genuine,
         "the update could not be downloaded: Number of redirects hit maximum amount"},
        {"a server that stops sending", small, "/stall", genuine, "the update download timed out"},
    };
    UpdaterSession s(env_, context(), options_);
    ASSERT_TRUE(s);
    s.run([&] {
        for (const auto& c : cases) {
            server_.set_update(c.update);
            server_.offer(server_.url(c.path), c.signature);
            const std::uint64_t rid = s.check();
            // Each error text must match exactly, and the one session goes on to the next case, so
            // a refused download must not block the one after it.
            EXPECT_EQ(s.call("plugin:updater|download_and_install", {{"rid", rid}, {"onEvent", 1}}), json({{"error", c.error}}))
                << c.name;
            // No reset between the cases: each must leave the old program in place, or the later
            // ones fail as well.
            expect_only_the_program(kOldProgram, c.name);
        }
        EXPECT_EQ(s.call("plugin:updater|download_and_install", {{"rid", 999}}),
                  json({{"error", std::string(UpdaterExtension::kUnknownUpdate)}}));
        EXPECT_EQ(s.call("plugin:updater|install", {{"rid", 999}}),
                  json({{"error", std::string(UpdaterExtension::kUnknownUpdate)}}));
        EXPECT_EQ(s.call("plugin:updater|install", json::object()),
                  json({{"error", "command plugin:updater|install missing required key rid"}}));
        EXPECT_EQ(s.call("plugin:updater|download", {{"rid", -1}, {"onEvent", 1}}),
                  json({{"error", "invalid args `rid` for command `plugin:updater|download`: expected a whole number "
                                  "from 0 up"}}));
    });
}

TEST_F(UpdaterTest, AnUpdateIsInstalledOnlyUnderTheVersionItsSignatureNames) {
    const std::string old_release = random_bytes(50 * 1000);
    server_.set_update(old_release);
    // Both signatures are genuine, for the file and for the comment, so only the version named in
    // the comment can lead to a refusal.
    const auto signed_with = [&](const std::string& comment) {
        auto parts = signer_.sign_parts(bytes_of(old_release));
        parts.trusted_comment = comment;
        // Must follow the change of the comment, because the global signature covers it.
        signer_.resign_comment(parts);
        return parts.text();
    };
    const struct {
        const char* name;
        std::string offered;
        std::string signature;
        std::string error;  // "" for installed
    } cases[] = {
        {"a genuine older release offered as newer", "0.6.0", signed_with("timestamp:1700000000\tversion:0.5.0"),
         "the update's signature is for version 0.5.0, not for the offered version 0.6.0"},
        {"a signature that names no version", "0.6.0", signed_with("timestamp:1700000000\tfile:kelvara-time"),
         std::string(kUpdateVersionUnsigned)},
        {"the version it was signed for, written with a v", "v0.6.0", signed_with("version:0.6.0"), ""},
    };
    UpdaterSession s(env_, context(), options_);
    ASSERT_TRUE(s);
    s.run([&] {
        for (const auto& c : cases) {
            reset_program();
            // Taken before the check, whose request for the feed does not count, so any increase
            // comes from the download.
            const int requests = server_.update_requests();
            server_.offer(server_.url("/update"), c.signature, c.offered);
            const std::uint64_t rid = s.check();
            const json expected = c.error.empty() ? json({{"ok", nullptr}}) : json({{"error", c.error}});
            EXPECT_EQ(s.call("plugin:updater|download_and_install", {{"rid", rid}, {"onEvent", 1}}), expected) << c.name;
            // The installed case is verified after the session, so the checks for a refusal are
            // skipped.
            if (c.error.empty()) continue;
            // Refused before a byte was fetched.
            EXPECT_EQ(server_.update_requests(), requests) << c.name;
            expect_only_the_program(kOldProgram, c.name);
        }
    });
    // Relies on the installed case being the last in the table: the reset at the start of another
    // case would put the old program back.
    expect_only_the_program(old_release, "after the install under its own version");
}

TEST_F(UpdaterTest, DownloadKeepsTheVerifiedUpdateForInstall) {
    const std::string update = random_bytes(200 * 1000);
    server_.set_update(update);
    server_.offer(server_.url("/update"), signer_.sign(bytes_of(update)));
    UpdaterSession s(env_, context(), options_);
    ASSERT_TRUE(s);
    s.run([&] {
        const std::uint64_t rid = s.check();
        // The handle is known but has no file yet, which gives a different error from an unknown
        // handle.
        EXPECT_EQ(s.call("plugin:updater|install", {{"rid", rid}}), json({{"error", "this update has not been downloaded yet"}}));
        ASSERT_EQ(s.call("plugin:updater|download", {{"rid", rid}, {"onEvent", 2}}), json({{"ok", nullptr}}));
        // Verified and waiting beside the program, which is untouched; the waiting file is not executable.
        EXPECT_TRUE(testing::read_file(target_) == kOldProgram);
        std::vector<fs::path> waiting;
        for (const auto& entry : fs::directory_iterator(folder_))
            if (entry.path() != target_) waiting.push_back(entry.path());
        // Fatal, because the lines below use the first entry.
        ASSERT_EQ(waiting.size(), 1u);
        EXPECT_TRUE(testing::read_file(waiting[0]) == update);
        struct stat st {};
        ASSERT_EQ(stat(waiting[0].c_str(), &st), 0);
        // Only the owner can read or write the waiting file. The 0751 checked after the install
        // shows that the program's mode is applied later than the download.
        EXPECT_EQ(st.st_mode & 0777, 0600u);

        EXPECT_EQ(s.call("plugin:updater|install", {{"rid", rid}}), json({{"ok", nullptr}}));
        expect_only_the_program(update, "after install");
        // The install uses up the waiting file, but the handle stays valid, as the new download
        // below shows.
        EXPECT_EQ(s.call("plugin:updater|install", {{"rid", rid}}), json({{"error", "this update has not been downloaded yet"}}));

        // Downloaded again and never installed: the shut-down removes it.
        reset_program();
        // The onEvent argument is left out here, and the download still succeeds.
        ASSERT_EQ(s.call("plugin:updater|download", {{"rid", rid}}), json({{"ok", nullptr}}));
    });
    // Checked once run has returned but while the session object still exists, so the removal
    // belongs to the shut-down and not to the destructor.
    expect_only_the_program(kOldProgram, "after shut-down");
}

TEST_F(UpdaterTest, TheShutDownEndsADownloadAndRemovesItsFile) {
    // Long enough that the stall limit cannot end the download first; the shut-down has to do it.
    options_.stall_seconds = 60;
    // The signature has to be readable and made for the offered version, or the download would be
    // refused before it starts. The signed bytes do not matter, because the download never
    // completes.
    server_.offer(server_.url("/stall"), signer_.sign(bytes_of("anything")));
    // Declared outside the session so that the answer can be read after run has ended.
    std::shared_future<json> reply;
    UpdaterSession s(env_, context(), options_);
    ASSERT_TRUE(s);
    s.run([&] {
        const std::uint64_t rid = s.check();
        // send returns at once with a future, where call would wait for a reply that comes only
        // with the shut-down.
        reply = s.send("plugin:updater|download_and_install", {{"rid", rid}, {"onEvent", 3}});
        // Under way: the first bytes are in.
        for (int i = 0; i < 2000 && s.download_events().empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_FALSE(s.download_events().empty());
        // The same handle is used, so the refusal is about the download in progress and not about
        // an unknown update.
        EXPECT_EQ(s.call("plugin:updater|download", {{"rid", rid}}),
                  json({{"error", "an update is already being downloaded or installed"}}));
    });
    // A wait of zero seconds demands that the reply has already been delivered when run returns.
    ASSERT_EQ(reply.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(reply.get(), json({{"error", "the update download was stopped because the program is ending"}}));
    expect_only_the_program(kOldProgram, "after shut-down");
}

// Root writes everywhere; without CAP_DAC_OVERRIDE the folder's mode holds for
// this thread and the threads it starts.
bool drop_override_on_this_thread() {
    // Pid 0 means the calling thread. Version 3 of this interface spreads the capabilities over
    // two 32-bit words, so data needs two elements.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    // The division picks the word and the remainder the bit: CAP_DAC_OVERRIDE is 1, so bit 1 of
    // word 0 is cleared. Only the effective set changes, which is the one the kernel consults for
    // file access.
    data[CAP_DAC_OVERRIDE / 32].effective &= ~(1u << (CAP_DAC_OVERRIDE % 32));
    return syscall(SYS_capset, &header, data) == 0;
}

TEST_F(UpdaterTest, AFolderThatCannotBeWrittenIsRefusedBeforeTheDownload) {
    server_.set_update("new program");
    server_.offer(server_.url("/update"), signer_.sign(bytes_of("new program")));
    chmod(folder_.c_str(), 0555);
    // Linux keeps capabilities per thread, so the reduced rights end with this thread and the main
    // one keeps its own.
    std::thread unprivileged([&] {
        ASSERT_TRUE(drop_override_on_this_thread());
        // If a file can still be created, the condition under test cannot be produced. The skip
        // returns from this thread's function only, so the checks after the join still run.
        if (auto probe = UpdateFile::create_beside(target_)) GTEST_SKIP() << "this machine lets the test write a read-only folder";
        // Created after the capability is dropped, so the threads that the session starts inherit
        // the reduced rights.
        UpdaterSession s(env_, context(), options_);
        ASSERT_TRUE(s);
        s.run([&] {
            const std::uint64_t rid = s.check();
            EXPECT_EQ(s.call("plugin:updater|download_and_install", {{"rid", rid}, {"onEvent", 1}}),
                      json({{"error", std::string(kUpdateByPackageManager)}}));
            // Not even a Started event: the folder is tried before the download is announced.
            EXPECT_TRUE(s.download_events().empty());
        });
    });
    unprivileged.join();
    // The folder must be writable again, or its content could not be removed when the test's
    // directory is cleaned up.
    chmod(folder_.c_str(), 0755);
    EXPECT_EQ(server_.update_requests(), 0);
    expect_only_the_program(kOldProgram, "refused");
}

}  // namespace
}  // namespace kelvara
