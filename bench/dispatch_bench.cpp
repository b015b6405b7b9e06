// The dispatcher under the page's steady poll: every 2 seconds the page sends
// get_tracking_status, get_current_window, list_activity (limit 40) and
// get_today_summary (limit 6), then get_focus_state and list_focus_sessions
// (limit 5). Measured through invoke_handler on a headless application (its loop
// is not run: the bench thread plays the main thread), over a store holding a
// busy day of blocks.
#include <benchmark/benchmark.h>

#include <cstdlib>  // mkdtemp
#include <filesystem>
#include <stdexcept>
#include <string>

#include "commands/dispatcher.h"
#include "db/activity_blocks.h"
#include "db/store.h"
#include "db/title_cipher.h"
#include "lib/app_state.h"
#include "platform/fake/fake_clock.h"
#include "platform/fake/fake_credential_store.h"
#include "platform/fake/fake_window_source.h"
#include "shell/headless/headless_app.h"
#include "support/uuid.h"
#include "tracker/focus_monitor.h"
#include "tracker/tracker.h"

namespace kelvara {
namespace {

using nlohmann::json;

// Blocks start 20 seconds apart, so 2000 of them reach back 40,000 seconds, a little over 11
// hours, from the moment the fixture is built.
constexpr int kBlocksToday = 2000;

// The application and the state its commands work on, over a store in a directory of its own. The
// state is kept here as well as handed to the application, so the constructor can fill the store
// through the same Db that the commands use.
struct Fixture {
    std::filesystem::path dir;
    std::unique_ptr<App> app;
    std::shared_ptr<AppState> state;

    Fixture() {
        // mkdtemp replaces the six X's in place, so the pattern has to be a writable string, and
        // afterwards it holds the real path.
        std::string pattern = (std::filesystem::temp_directory_path() / "kelvara-dispatch-bench.XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
        dir = pattern;
        const std::string home = dir.string();
        AppParts parts;
        parts.context = build_app_context(PageFiles{});
        parts.args = {"kelvara-time"};
        // Only HOME gets an answer; each other name reads as unset, so lookups made through this
        // function do not see the user's own environment. The path is captured by value because
        // the function is moved into the application and outlives this constructor.
        parts.env = [home](const char* name) -> std::optional<std::string> {
            if (std::string_view(name) == "HOME") return home;
            return std::nullopt;
        };
        parts.handle_exit_signals = false;
        HeadlessOptions options;
        options.bridge = false;
        auto built = build_headless_app(std::move(parts), options);
        if (!built || !built->app) throw std::runtime_error("headless app");
        app = std::move(built->app);

        // Titles are stored encrypted, as on a machine with a credential store.
        auto cipher = TitleCipher::from_hex_key("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
        // The key is set for the whole process before the store is opened, since open_store is
        // passed no cipher of its own here.
        if (!cipher || !set_title_cipher(*cipher)) throw std::runtime_error("cannot set the title cipher");
        auto conn = open_store((dir / "activity.db").string());
        if (!conn) throw std::runtime_error(conn.error());
        // The tracker and the focus monitor share one window source and one clock. The clock
        // starts at the real time, which the blocks below also count back from.
        auto windows = std::make_shared<FakeWindowSource>();
        auto clock = std::make_shared<FakeClock>(now_utc());
        state = std::make_shared<AppState>();
        state->db = Db(std::move(*conn));
        state->privacy_rules = std::make_shared<PrivacyRuleCache>();
        state->tracker = std::make_shared<TrackerState>(state->db, state->privacy_rules, windows, clock);
        state->focus_monitor = std::make_shared<FocusMonitorState>(state->db, state->privacy_rules, windows, clock);
        state->secrets = std::make_shared<KeychainSecretStore>(std::make_shared<FakeCredentialStore>());
        app->manage(state);

        // Held through the whole loop and released when the constructor returns, which is before
        // the first command is dispatched.
        auto lock = state->db.lock();
        const Instant end = now_utc();
        for (int i = 0; i < kBlocksToday; ++i) {
            // Block 0 starts 40,000 seconds before the end and block 1999 starts 20 seconds before
            // it. Each lasts 15 seconds, so neighbours are 5 seconds apart and the last one ends 5
            // seconds ago: no block overlaps another or lies in the future.
            const Instant from = end - std::chrono::seconds(20 * (kBlocksToday - i));
            (void)insert_activity_block(lock.conn(), new_uuid_v4_text(), i % 3 ? "Editor" : "Browser",
                                        "window " + std::to_string(i), std::string("editor"), from,
                                        from + std::chrono::seconds(15));
        }
    }
    // The application goes before the directory that serves as its home. Removal takes an error
    // code, so a failure there cannot throw out of the destructor.
    ~Fixture() {
        app.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// Built on the first call and shared by the benchmarks here, so the 2000 inserts are paid once a
// process.
Fixture& fixture() {
    static Fixture f;
    return f;
}

// Sends one command and returns the length of its reply, or 0 if none came. The callback writes to
// a local by reference, so the reply has to arrive before invoke_handler returns; a handler that
// answered later would write to a variable that is gone.
std::size_t dispatch(const char* command, const json& arguments) {
    std::size_t reply_bytes = 0;
    CommandCall call;
    call.command = command;
    // The arguments are copied on each call, so that copy is part of the measured time.
    call.payload = arguments;
    call.reply = CommandReply(command, [&reply_bytes](CommandResult r) { reply_bytes = r.json.size(); });
    (void)invoke_handler(*fixture().app, call);
    return reply_bytes;
}

void BM_TrackingStatus(benchmark::State& s) {
    const json none = json::object();
    for (auto _ : s) benchmark::DoNotOptimize(dispatch("get_tracking_status", none));
}
BENCHMARK(BM_TrackingStatus);

// The name is one letter off a real command, so this times the path of a name that matches
// nothing.
void BM_UnknownName(benchmark::State& s) {
    const json none = json::object();
    for (auto _ : s) benchmark::DoNotOptimize(dispatch("get_tracking_statuz", none));
}
BENCHMARK(BM_UnknownName);

// One iteration is the whole round of six commands, so the time reported is for a poll, not for a
// single command.
void BM_PagePoll(benchmark::State& s) {
    const json none = json::object();
    const json forty = {{"limit", 40}}, six = {{"limit", 6}}, five = {{"limit", 5}};
    for (auto _ : s) {
        benchmark::DoNotOptimize(dispatch("get_tracking_status", none));
        benchmark::DoNotOptimize(dispatch("get_current_window", none));
        benchmark::DoNotOptimize(dispatch("list_activity", forty));
        benchmark::DoNotOptimize(dispatch("get_today_summary", six));
        benchmark::DoNotOptimize(dispatch("get_focus_state", none));
        benchmark::DoNotOptimize(dispatch("list_focus_sessions", five));
    }
}
BENCHMARK(BM_PagePoll)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kelvara
