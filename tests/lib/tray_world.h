#pragma once
// A whole small program for the tray tests: a store in a private folder, the
// application state with a tracker on the fake desktop, and a headless
// application with the recording tray, built as the set-up step builds it.
// The tray's clock and the tracker's clock are separate fakes, so the tray
// thread never wakes unless a test wakes it.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/activity_blocks.h"
#include "db/store.h"
#include "lib/app_state.h"
#include "lib/tray.h"
#include "lib/window_events.h"
#include "platform/fake/fake_clock.h"
#include "platform/fake/fake_window_source.h"
#include "shell/global_shortcut/global_shortcut.h"
#include "shell/shell_test_env.h"
#include "testing/test_title_cipher.h"
#include "tracker/tracker.h"

namespace kelvara::testing {

inline const Instant kT0 = *parse_time("2026-06-15T09:00:00+00:00");

struct WorldOptions {
    bool tray = true;          // the headless back end offers the recording tray
    bool track = false;        // the tracker starts before the tray is built
    bool register_state = true;  // AppState is registered
};

class TrayWorld {
    // First, so that the store's folder outlives everything that uses it.
    ShellEnv env_;
    TempDir dir_;

public:
    explicit TrayWorld(WorldOptions options = {}) : options_(options) {
        state = std::make_shared<AppState>();
        state->db = Db(open_test_store(dir_));
        state->privacy_rules = std::make_shared<PrivacyRuleCache>();
        state->tracker = std::make_shared<TrackerState>(state->db, state->privacy_rules, windows, tracker_clock);
        windows->set_window(ForegroundWindow{"main.cpp", "/usr/bin/editor", "Editor"});

        HeadlessOptions headless_options;
        headless_options.tray = options_.tray;
        auto built = headless_builder(env_, headless_options)
                         .add_extension(std::make_shared<GlobalShortcutExtension>(
                             std::vector<Accelerator>{*parse_accelerator("CmdOrCtrl+Shift+F")}, on_focus_shortcut))
                         .setup([this](App& a) -> Result<void> {
                             if (options_.register_state) a.manage(state);
                             if (options_.track) start_tracker(state->tracker);
                             TrayOptions tray_options;
                             tray_options.clock = tray_clock;
                             tray_options.local_zone = [] { return static_cast<const date::time_zone*>(nullptr); };
                             if (auto t = build_tray(a, tray_options); !t) tray_error = t.error();
                             return {};
                         })
                         .on_window_event(on_window_event)
                         .build(test_context());
        EXPECT_TRUE(built.has_value()) << built.error();
        app = std::move(built->app);
    }

    ~TrayWorld() {
        if (auto tray = app->try_state<TrayState>()) {
            stop_tray_refresh_loop(*app);
            EXPECT_TRUE(wait_for_tray_refresh_loop(*tray, std::chrono::seconds(5)));
        }
        stop_tracker(*state->tracker);
        EXPECT_TRUE(wait_for_tracker_loops(*state->tracker, std::chrono::seconds(5)));
    }

    HeadlessApp& headless_app() { return headless(*app); }
    RecordingTray& tray() { return *headless_app().recording_tray(); }
    std::shared_ptr<TrayState> tray_state() { return app->try_state<TrayState>(); }

    // Runs the program: each step on the main thread after everything the step
    // before it posted (a menu choice, say), then an exit with status 0. The
    // exit hook is the smallest orderly stop: the open block is stored.
    int run(std::vector<std::function<void()>> steps) {
        steps_ = std::move(steps);
        next_ = 0;
        app->post([this] { step(); });
        return app->run([this](App& a, const RunEvent& e) {
            if (e.kind != RunEvent::Kind::Exit) return;
            exit_hook_ran = true;
            if (on_exit) on_exit();
            stop_tray_refresh_loop(a);
            stop_tracker(*state->tracker);
        });
    }

    std::vector<ActivityBlock> stored_blocks() {
        auto lock = state->db.lock();
        auto blocks = blocks_between(lock.conn(), kT0 - std::chrono::hours(48), kT0 + std::chrono::hours(48));
        EXPECT_TRUE(blocks.has_value());
        return blocks.value_or(std::vector<ActivityBlock>{});
    }

    std::vector<EmittedEvent> tray_commands() {
        std::vector<EmittedEvent> out;
        for (auto& e : headless_app().emitted())
            if (e.event == kTrayCommandEvent) out.push_back(e);
        return out;
    }

    std::shared_ptr<FakeClock> tracker_clock = std::make_shared<FakeClock>(kT0);
    std::shared_ptr<FakeClock> tray_clock = std::make_shared<FakeClock>(kT0 + std::chrono::hours(1));
    std::shared_ptr<FakeWindowSource> windows = std::make_shared<FakeWindowSource>();
    std::shared_ptr<AppState> state;
    std::unique_ptr<App> app;
    std::string tray_error;
    bool exit_hook_ran = false;
    std::function<void()> on_exit;  // run first thing in the exit hook

private:
    void step() {
        if (next_ >= steps_.size()) {
            app->request_exit(0);
            return;
        }
        steps_[next_++]();
        app->post([this] { step(); });
    }

    WorldOptions options_;
    std::vector<std::function<void()>> steps_;
    std::size_t next_ = 0;
};

}  // namespace kelvara::testing
