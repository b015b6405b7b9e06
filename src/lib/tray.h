#pragma once
// The tray icon, its menu and their refresh.
//
// The tray shows by its picture whether tracking runs, is paused or a focus
// session runs; its tooltip and menu show today's numbers from the store and
// from the page's last snapshot (update_tray). Menu choices the page carries
// out reach it as "tray://command" with one word.
//
// Refreshes come from two places: the application state's `changed` signal,
// reported by whatever changes tracking, timers or focus sessions (commands,
// launch actions, menu choices; on the main thread, after they released the
// store lock), and the tray thread every 30 seconds. Every operation here
// does nothing when no tray was built: the absence of TrayState in the
// registry is how the rest of the program learns there is no tray.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <date/tz.h>

#include "platform/clock.h"
#include "platform/local_zone.h"
#include "records/records.h"
#include "shell/core/app.h"
#include "support/result.h"
#include "support/time_text.h"
#include "support/worker.h"

namespace kelvara {

struct AppState;
struct DaySlots;

inline constexpr std::string_view kTrayIconId = "kelvaratime";
inline constexpr std::string_view kTrayTrackingId = "tray-tracking";
inline constexpr std::string_view kTrayPulseId = "tray-pulse";
inline constexpr std::string_view kTrayActiveId = "tray-active";
inline constexpr std::string_view kTrayFocusId = "tray-focus";
inline constexpr std::string_view kTrayTimerId = "tray-timer";
inline constexpr std::string_view kTrayDashboardId = "tray-dashboard";
inline constexpr std::string_view kTraySyncId = "tray-sync";
inline constexpr std::string_view kTrayExclusionsId = "tray-exclusions";
inline constexpr std::string_view kTrayStatusId = "tray-status";
inline constexpr std::string_view kTrayQuitId = "tray-quit";

// The event to the page and its six words.
inline constexpr std::string_view kTrayCommandEvent = "tray://command";

inline constexpr std::chrono::milliseconds kTrayRefreshPause{30'000};
// A pass of the tray thread is skipped when any refresh ran this recently.
inline constexpr std::chrono::seconds kTrayRecentRefresh{5};

// Which built-in icon is shown; kIconNone until the first render.
inline constexpr std::uint8_t kIconTracking = 0;
inline constexpr std::uint8_t kIconPaused = 1;
inline constexpr std::uint8_t kIconFocus = 2;
inline constexpr std::uint8_t kIconNone = 255;

// One per process, registered only when the tray was built.
struct TrayState {
    std::shared_ptr<TrayIcon> tray_icon;
    std::shared_ptr<TrayMenuItem> tracking_item;
    std::shared_ptr<TrayMenuItem> pulse_item;
    std::shared_ptr<TrayMenuItem> active_item;
    std::shared_ptr<TrayMenuItem> focus_item;
    std::shared_ptr<TrayMenuItem> timer_item;
    std::shared_ptr<TrayMenuItem> dashboard_item;
    std::shared_ptr<TrayMenuItem> sync_item;
    std::shared_ptr<TrayMenuItem> exclusions_item;
    std::shared_ptr<TrayMenuItem> status_item;

    // Held across the check and the change, so it always names the icon shown.
    std::mutex icon_state_mutex;
    std::uint8_t icon_state = kIconNone;

    // Where "now" comes from, and the local zone that cuts the day.
    std::shared_ptr<Clock> clock;
    std::function<LocalZone()> local_zone;

    // The refresh thread.
    Worker worker;
};

// What refresh_tray reads from the store, handed to render_tray.
struct TrayNumbers {
    std::int64_t active_seconds = 0;
    std::int64_t queued = 0;  // blocks neither synced nor excluded
    std::int64_t rules_count = 0;
    bool tracking = false;
    bool focus_running = false;
    bool timer_running = false;
    bool operator==(const TrayNumbers&) const = default;
};

// --- texts (pure)
std::string age_text(std::int64_t seconds);
std::string pulse_text(const TraySnapshot& snapshot, Instant now);
std::string active_text(std::int64_t active_seconds);
std::string focus_text(bool focus_running, const TraySnapshot& snapshot);
std::string timer_text(bool timer_running);
std::string exclusions_text(std::int64_t rules_count);
std::string status_text(const TraySnapshot& snapshot, std::int64_t queued, Instant now);
std::string tooltip_text(bool tracking, const TraySnapshot& snapshot, std::int64_t queued);

// --- icons
// kIconFocus while a focus session runs, else kIconTracking or kIconPaused.
std::uint8_t wanted_icon_state(const TrayNumbers& numbers);
// The built-in 32 × 32 RGBA picture of an icon state (0, 1 or 2).
const RgbaImage& tray_icon_image(std::uint8_t icon_state);

// --- the menu
// The thirteen entries as built; the tracking item checked as given.
std::vector<TrayItemConfig> tray_menu(bool tracking);

struct TrayOptions {
    // Null: the tracker's clock when AppState is registered, else the system's.
    std::shared_ptr<Clock> clock;
    // Null: the local zone of the system (TZ first), looked up at each refresh.
    std::function<LocalZone()> local_zone;
};

// Set-up step 15: builds the tray through app.tray() (the tracking item checked
// when the tracker runs now), registers TrayState and starts the tray thread.
// An error means there is no tray (set-up writes "tray unavailable: {}"); a
// fault thrown by the system's tray library is caught and reported as "this
// system's tray library could not be loaded". When the tray exists but its
// thread cannot be started, the start-up is fatal: the fatal line goes to the
// standard error stream and the program ends through its normal exit with
// status 101 (so the exit hook still stores the open block).
Result<void> build_tray(App& app, TrayOptions options = {});

// Reads the numbers of the day under one hold of the store lock (the tracker's
// running flag taken inside it). The first failed read ends it with its text.
Result<TrayNumbers> read_tray_numbers(AppState& state, const DaySlots& day, Instant now);

// Refreshes the tray from the store and the last snapshot. Success with nothing
// done when there is no tray or no AppState. A store failure leaves the tray as
// it was and does not count as a refresh; a tray failure returns the shell's
// text, with what was set before it kept. Call it with the store lock released.
Result<void> refresh_tray(App& app);
// The same for a tray and a state at hand (the state's `changed` signal).
Result<void> refresh_tray(TrayState& tray, AppState& state);

// Sets the check mark, the six texts, the two enabled states, the tooltip and
// the icon, in that order; the first failure ends it and is returned. The icon
// is set only when its state changes, and icon_state moves only when it was set.
Result<void> render_tray(TrayState& tray, const TrayNumbers& numbers, const TraySnapshot& snapshot, Instant now);

// The tray thread: started by build_tray; stopped by stop_tray_refresh_loop,
// which wakes its sleep at once (the exit hook calls it). Each start gets a new
// run token, so a loop that was stopped never refreshes for a newer run.
Result<void> start_tray_refresh_loop(App& app);
void stop_tray_refresh_loop(App& app);
// After the stop: waits (at most `timeout`) until no tray thread is left, and
// joins it.
bool wait_for_tray_refresh_loop(TrayState& tray, std::chrono::milliseconds timeout);

// The tray's handlers (main thread).
void on_menu_event(App& app, const std::string& item_id);
void on_tray_icon_event(App& app, const TrayIconEvent& event);

// Unminimize, show, focus the window "main"; every failure ignored.
void show_main_window_from_tray(App& app);

// Stops tracking (the open block is stored up to now), unregisters the global
// shortcuts and asks the shell to end with status 0. Also the body of quit_app.
void quit_application(App& app);

}  // namespace kelvara
