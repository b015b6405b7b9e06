// One tray refresh: the reads made under the store lock (what the tracker and
// the commands wait for) on a day of 2,000 blocks inside 90 days of blocks,
// and the render that follows with the lock released.
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>

#include "days_of_blocks.h"
#include "db/activity_blocks.h"
#include "db/store.h"
#include "lib/app_state.h"
#include "lib/today_summary.h"
#include "lib/tray.h"
#include "platform/fake/fake_clock.h"
#include "shell/headless/headless_app.h"
#include "support/uuid.h"

namespace kelvara {
namespace {

using namespace std::chrono_literals;

constexpr int kDays = 90;

struct Fixture {
    bench::TempStore store{"tray-bench"};
    AppState state;
    Instant now = *parse_time("2026-06-15T21:00:00+00:00");
    DaySlots day = local_day_slots(now, date::locate_zone("Europe/Berlin"));
    bool earlier_days_synced = false;

    Fixture() {
        state.db = store.db;
        bench::add_days_of_blocks(state.db, day, kDays, [](Store& conn, Instant start, Instant end) {
            auto r = insert_activity_block(conn, new_uuid_v4_text(), "Editor", "main.cpp",
                                           std::optional<std::string>("editor"), start, end);
            if (!r) throw std::runtime_error(r.error());
        });
    }

    void set_earlier_days_synced(bool synced) {
        if (earlier_days_synced == synced) return;
        bench::set_earlier_days_synced(state.db, day, synced);
        earlier_days_synced = synced;
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// Arg: 1 when the earlier days are synced, 0 when nothing ever was.
void BM_ReadTrayNumbers(benchmark::State& state) {
    Fixture& f = fixture();
    f.set_earlier_days_synced(state.range(0) != 0);
    for (auto _ : state) {
        auto numbers = read_tray_numbers(f.state, f.day, f.now);
        if (!numbers || numbers->active_seconds == 0) state.SkipWithError("no numbers");
        benchmark::DoNotOptimize(numbers);
    }
}
BENCHMARK(BM_ReadTrayNumbers)->ArgName("earlier_days_synced")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// Every text, both enabled states and the tooltip on the recording tray; the
// icon stays, as it does at most refreshes.
void BM_RenderTray(benchmark::State& state) {
    AppParts parts;
    parts.context = build_app_context(PageFiles{});
    parts.args = {"kelvara-time"};
    parts.handle_exit_signals = false;
    HeadlessOptions options;
    options.bridge = false;
    options.tray = true;
    auto made = make_back_end<HeadlessApp>(std::move(parts), options);
    HeadlessApp& app = *made;
    TrayOptions tray_options;
    tray_options.clock = std::make_shared<FakeClock>(fixture().now);
    if (!build_tray(app, tray_options)) {
        state.SkipWithError("no tray");
        return;
    }
    auto tray = app.try_state<TrayState>();
    TraySnapshot snapshot;
    snapshot.pulse = 72;
    snapshot.pulse_fetched_at = "2026-06-15T20:00:00+00:00";
    snapshot.last_sync = "2026-06-15T20:30:00+00:00";
    const TrayNumbers numbers{21'000, 14, 3, true, false, false};
    for (auto _ : state) benchmark::DoNotOptimize(render_tray(*tray, numbers, snapshot, fixture().now));
    stop_tray_refresh_loop(app);
    (void)wait_for_tray_refresh_loop(*tray, 5s);
}
BENCHMARK(BM_RenderTray)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kelvara
