#include "lib/tray.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <system_error>
#include <thread>
#include <utility>

#include "db/activity_blocks.h"
#include "db/app_meta.h"
#include "db/focus_sessions.h"
#include "db/privacy_rules.h"
#include "db/time_entries.h"
#include "lib/app_state.h"
#include "lib/today_summary.h"
#include "platform/host_facts.h"
#include "records/json_forms.h"
#include "shell/global_shortcut/global_shortcut.h"
#include "tracker/tracker.h"

namespace kelvara {

namespace {

constexpr const char* kEmDash = "\xE2\x80\x94";
constexpr const char* kMiddleDot = "\xC2\xB7";
constexpr const char* kGap = "   ";  // three spaces between a label and its value

// The event payload: one word as a JSON string (every word is plain ASCII).
std::string json_word(std::string_view word) { return to_json_text(word); }

}  // namespace

// --- texts ------------------------------------------------------------------

std::string age_text(std::int64_t seconds) {
    if (seconds < 60) return "just now";
    if (seconds < 3'600) return std::to_string(seconds / 60) + " min ago";
    if (seconds < 86'400) return std::to_string(seconds / 3'600) + "h ago";
    return std::to_string(seconds / 86'400) + "d ago";
}

std::string pulse_text(const TraySnapshot& snapshot, Instant now) {
    const std::string label = std::string("Pulse today") + kGap;
    if (!snapshot.pulse) return label + kEmDash;
    std::string text = label + std::to_string(*snapshot.pulse);
    if (snapshot.pulse_fetched_at) {
        if (auto fetched = parse_time(*snapshot.pulse_fetched_at)) {
            const long long age = whole_seconds_between(*fetched, now);
            if (age >= 300) text += std::string(" ") + kMiddleDot + " " + age_text(age);
        }
    }
    return text;
}

std::string active_text(std::int64_t active_seconds) {
    const std::int64_t s = std::max<std::int64_t>(active_seconds, 0);
    std::string duration;
    if (s < 3'600) {
        duration = std::to_string(s / 60) + "m";
    } else {
        std::array<char, 48> buf{};
        const int n = std::snprintf(buf.data(), buf.size(), "%lldh %02lldm", static_cast<long long>(s / 3'600),
                                    static_cast<long long>((s % 3'600) / 60));
        duration.assign(buf.data(), static_cast<std::size_t>(n));
    }
    return std::string("Active") + kGap + duration;
}

std::string focus_text(bool focus_running, const TraySnapshot& snapshot) {
    if (focus_running) return "End focus session";
    if (snapshot.focus_planned_minutes && *snapshot.focus_planned_minutes > 0)
        return std::string("Start focus session") + kGap + std::to_string(*snapshot.focus_planned_minutes) + " min";
    return "Start focus session";
}

std::string timer_text(bool timer_running) { return timer_running ? "Stop timer" : "Start timer"; }

std::string exclusions_text(std::int64_t rules_count) {
    if (rules_count > 0) return std::string("Privacy exclusions") + kGap + std::to_string(rules_count);
    return std::string("Privacy exclusions") + kGap + "none yet";
}

std::string status_text(const TraySnapshot& snapshot, std::int64_t queued, Instant now) {
    std::string sync = "Never synced";
    if (snapshot.last_sync) {
        if (auto last = parse_time(*snapshot.last_sync)) {
            // A last sync in the future (another clock) reads as just now.
            sync = "Synced " + age_text(std::max<long long>(whole_seconds_between(*last, now), 0));
        }
    }
    return sync + " " + kMiddleDot + " " + std::to_string(queued) + " queued";
}

std::string tooltip_text(bool tracking, const TraySnapshot& snapshot, std::int64_t queued) {
    if (!tracking) return std::string("Kelvara Time ") + kEmDash + " Paused";
    std::string text = std::string("Kelvara Time ") + kEmDash + " Tracking";
    if (snapshot.pulse) text += std::string(" ") + kMiddleDot + " Pulse " + std::to_string(*snapshot.pulse);
    if (queued > 0) text += std::string(" ") + kMiddleDot + " " + std::to_string(queued) + " queued";
    return text;
}

// --- icons ------------------------------------------------------------------

std::uint8_t wanted_icon_state(const TrayNumbers& numbers) {
    if (numbers.focus_running) return kIconFocus;
    return numbers.tracking ? kIconTracking : kIconPaused;
}

namespace {

struct Colour {
    double r = 0, g = 0, b = 0, a = 0;  // 0..1, straight alpha
};

constexpr double kDiscCentre = 16.0;
constexpr double kDiscRadius = 16.0;
// The mark (dot or ring) sits in the lower-right quarter, set off from the disc
// by a transparent ring.
constexpr double kMarkCentre = 24.0;
constexpr double kMarkRadius = 5.5;
constexpr double kMarkHole = 2.75;  // the focus ring is hollow inside this
constexpr double kSetOffRadius = 7.5;

Colour sample(std::uint8_t state, double x, double y) {
    const Colour white{1, 1, 1, 1};
    const Colour clear{};
    const double disc = std::hypot(x - kDiscCentre, y - kDiscCentre);
    const double mark = std::hypot(x - kMarkCentre, y - kMarkCentre);
    switch (state) {
        case kIconTracking:
            if (mark < kMarkRadius) return {34 / 255.0, 197 / 255.0, 94 / 255.0, 1};
            if (mark < kSetOffRadius) return clear;
            return disc < kDiscRadius ? white : clear;
        case kIconFocus:
            if (mark < kMarkRadius && mark >= kMarkHole) return {155 / 255.0, 103 / 255.0, 255 / 255.0, 1};
            if (mark < kSetOffRadius) return clear;
            return disc < kDiscRadius ? white : clear;
        default:  // paused: the disc alone, translucent
            return disc < kDiscRadius ? Colour{1, 1, 1, 114 / 255.0} : clear;
    }
}

// 4 × 4 samples per pixel, averaged with premultiplied alpha for smooth edges.
RgbaImage draw_icon(std::uint8_t state) {
    constexpr int kSize = 32;
    constexpr int kSamples = 4;
    RgbaImage image{kSize, kSize, std::vector<std::uint8_t>(kSize * kSize * 4, 0)};
    for (int y = 0; y < kSize; ++y) {
        for (int x = 0; x < kSize; ++x) {
            double r = 0, g = 0, b = 0, a = 0;
            for (int sy = 0; sy < kSamples; ++sy) {
                for (int sx = 0; sx < kSamples; ++sx) {
                    const Colour c = sample(state, x + (sx + 0.5) / kSamples, y + (sy + 0.5) / kSamples);
                    r += c.r * c.a;
                    g += c.g * c.a;
                    b += c.b * c.a;
                    a += c.a;
                }
            }
            auto* pixel = &image.rgba[static_cast<std::size_t>((y * kSize + x) * 4)];
            if (a <= 0) continue;
            auto byte = [](double v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
            pixel[0] = byte(r / a);
            pixel[1] = byte(g / a);
            pixel[2] = byte(b / a);
            pixel[3] = byte(a / (kSamples * kSamples));
        }
    }
    return image;
}

}  // namespace

const RgbaImage& tray_icon_image(std::uint8_t icon_state) {
    static const std::array<RgbaImage, 3> icons{draw_icon(kIconTracking), draw_icon(kIconPaused),
                                                draw_icon(kIconFocus)};
    return icons[std::min<std::size_t>(icon_state, 2)];
}

// --- the menu ---------------------------------------------------------------

std::vector<TrayItemConfig> tray_menu(bool tracking) {
    using Kind = TrayItemConfig::Kind;
    auto item = [](std::string_view id, std::string text, bool enabled) {
        return TrayItemConfig{Kind::Item, std::string(id), std::move(text), enabled, false};
    };
    const TrayItemConfig separator{Kind::Separator, {}, {}, true, false};
    const TraySnapshot none;
    return {
        TrayItemConfig{Kind::Check, std::string(kTrayTrackingId), "Tracking", true, tracking},
        separator,
        item(kTrayPulseId, pulse_text(none, Instant{}), false),
        item(kTrayActiveId, active_text(0), false),
        separator,
        item(kTrayFocusId, "Start focus session", true),
        item(kTrayTimerId, "Start timer", true),
        item(kTrayDashboardId, "Open dashboard", true),
        item(kTraySyncId, "Sync now", true),  // the first refresh decides from then on
        item(kTrayExclusionsId, exclusions_text(0), true),
        separator,
        item(kTrayStatusId, status_text(none, 0, Instant{}), false),
        item(kTrayQuitId, "Quit Kelvara Time", true),
    };
}

// --- building ---------------------------------------------------------------

namespace {

Result<std::shared_ptr<TrayState>> make_tray(App& app, bool tracking) {
    TrayConfig config;
    config.id = std::string(kTrayIconId);
    config.menu = tray_menu(tracking);
    config.tooltip = "Kelvara Time";
    config.menu_on_left_click = false;  // the right button opens it; the left shows the window
    const WindowIcon& window_icon = app.context().config.default_window_icon;
    if (window_icon.width > 0 && window_icon.height > 0 && !window_icon.rgba.empty()) {
        config.icon = RgbaImage{static_cast<std::uint32_t>(window_icon.width),
                                static_cast<std::uint32_t>(window_icon.height), window_icon.rgba};
    }
    config.on_menu = [](App& a, const std::string& id) { on_menu_event(a, id); };
    config.on_icon = [](App& a, const TrayIconEvent& e) { on_tray_icon_event(a, e); };

    auto built = app.tray().build(std::move(config));
    if (!built) return forward_error(std::move(built));
    if (!*built) return unexpected("the tray icon was not built");

    auto tray = std::make_shared<TrayState>();
    tray->tray_icon = *built;
    const std::pair<std::shared_ptr<TrayMenuItem> TrayState::*, std::string_view> items[] = {
        {&TrayState::tracking_item, kTrayTrackingId},     {&TrayState::pulse_item, kTrayPulseId},
        {&TrayState::active_item, kTrayActiveId},         {&TrayState::focus_item, kTrayFocusId},
        {&TrayState::timer_item, kTrayTimerId},           {&TrayState::dashboard_item, kTrayDashboardId},
        {&TrayState::sync_item, kTraySyncId},             {&TrayState::exclusions_item, kTrayExclusionsId},
        {&TrayState::status_item, kTrayStatusId},
    };
    for (const auto& [member, id] : items) {
        auto item = tray->tray_icon->item(id);
        if (!item) return unexpected("the tray menu has no item " + std::string(id));
        (*tray).*member = std::move(item);
    }
    return tray;
}

}  // namespace

Result<void> build_tray(App& app, TrayOptions options) {
    auto state = app.try_state<AppState>();
    const bool tracking = state && state->tracker && is_running(*state->tracker);

    Result<std::shared_ptr<TrayState>> made = unexpected(std::string());
    try {
        made = make_tray(app, tracking);
    } catch (...) {
        // The system's tray library failed inside itself: the program goes on without a tray.
        return unexpected("this system's tray library could not be loaded");
    }
    if (!made) return forward_error(std::move(made));

    std::shared_ptr<TrayState> tray = std::move(made).value();
    if (options.clock) {
        tray->clock = std::move(options.clock);
    } else if (state && state->tracker && state->tracker->clock) {
        tray->clock = state->tracker->clock;
    } else {
        tray->clock = system_clock();
    }
    tray->local_zone = options.local_zone ? std::move(options.local_zone)
                                          : std::function<LocalZone()>(
                                                [] { return local_time_zone(system_host_sources()); });
    if (!app.manage<TrayState>(tray)) return unexpected("a tray is already built");
    if (state) {
        // The state owns the subscription, so it may name the state itself; the
        // tray is the App's and may be gone first.
        state->changed.subscribe([weak = std::weak_ptr<TrayState>(tray), owner = state.get()]() -> Result<void> {
            const auto shown = weak.lock();
            return shown ? refresh_tray(*shown, *owner) : Result<void>();
        });
    }

    if (auto started = start_tray_refresh_loop(app); !started) {
        std::fprintf(stderr, "the tray refresh thread could not be started: %s\n", started.error().c_str());
        std::fflush(stderr);
        app.request_exit(101);
    }
    return {};
}

// --- refresh ----------------------------------------------------------------

Result<TrayNumbers> read_tray_numbers(AppState& state, const DaySlots& day, Instant now) {
    TrayNumbers numbers;
    const Instant day_start = day.bounds.front();
    auto lock = state.db.lock();
    auto& conn = lock.conn();

    // The same read as the today summary's, so that the tray and the page
    // share the day the store keeps between calls.
    auto spans = day_spans_between(conn, day_start, day.bounds.back());
    if (!spans) return forward_error(std::move(spans));
    // The running flag is taken inside the store lock, never the other way round.
    numbers.tracking = state.tracker && is_running(*state.tracker);
    numbers.active_seconds = fold_day_spans(day, now, *spans, 0, 0).active_seconds;

    auto queued = count_unsynced_blocks(conn);
    if (!queued) return forward_error(std::move(queued));
    numbers.queued = *queued;
    auto focus = running_focus_session(conn);
    if (!focus) return forward_error(std::move(focus));
    numbers.focus_running = focus->has_value();
    auto timer = running_timer(conn);
    if (!timer) return forward_error(std::move(timer));
    numbers.timer_running = timer->has_value();
    auto rules = privacy_status(conn);
    if (!rules) return forward_error(std::move(rules));
    numbers.rules_count = rules->count;
    return numbers;
}

Result<void> refresh_tray(App& app) {
    auto tray = app.try_state<TrayState>();
    auto state = app.try_state<AppState>();
    if (!tray || !state) return {};
    return refresh_tray(*tray, *state);
}

Result<void> refresh_tray(TrayState& tray, AppState& state) {
    const Instant now = tray.clock ? tray.clock->now() : now_utc();
    const DaySlots day = local_day_slots(now, tray.local_zone ? tray.local_zone() : LocalZone{});
    auto numbers = read_tray_numbers(state, day, now);
    if (!numbers) return forward_error(std::move(numbers));

    TraySnapshot snapshot;
    {
        std::lock_guard lock(state.tray_snapshot_mutex);
        snapshot = state.tray_snapshot;
    }
    {
        std::lock_guard lock(state.last_tray_refresh_mutex);
        state.last_tray_refresh = std::chrono::steady_clock::now();
    }
    return render_tray(tray, *numbers, snapshot, now);
}

Result<void> render_tray(TrayState& tray, const TrayNumbers& numbers, const TraySnapshot& snapshot, Instant now) {
    // Each change in order; the first failure ends the render, what came
    // before it stays, and the next refresh sets everything again.
    if (auto r = tray.tracking_item->set_checked(numbers.tracking); !r) return r;
    if (auto r = tray.pulse_item->set_text(pulse_text(snapshot, now)); !r) return r;
    if (auto r = tray.active_item->set_text(active_text(numbers.active_seconds)); !r) return r;
    if (auto r = tray.focus_item->set_text(focus_text(numbers.focus_running, snapshot)); !r) return r;
    if (auto r = tray.timer_item->set_text(timer_text(numbers.timer_running)); !r) return r;
    if (auto r = tray.exclusions_item->set_text(exclusions_text(numbers.rules_count)); !r) return r;
    if (auto r = tray.status_item->set_text(status_text(snapshot, numbers.queued, now)); !r) return r;
    if (auto r = tray.sync_item->set_enabled(snapshot.signed_in && snapshot.registered); !r) return r;
    if (auto r = tray.dashboard_item->set_enabled(true); !r) return r;
    if (auto r = tray.tray_icon->set_tooltip(tooltip_text(numbers.tracking, snapshot, numbers.queued)); !r) return r;

    const std::uint8_t wanted = wanted_icon_state(numbers);
    std::lock_guard lock(tray.icon_state_mutex);
    if (tray.icon_state == wanted) return {};
    if (auto r = tray.tray_icon->set_icon(tray_icon_image(wanted)); !r) return r;
    tray.icon_state = wanted;
    return {};
}

// --- the tray thread --------------------------------------------------------

namespace {

bool refreshed_recently(AppState& state) {
    std::lock_guard lock(state.last_tray_refresh_mutex);
    return state.last_tray_refresh &&
           std::chrono::steady_clock::now() - *state.last_tray_refresh < kTrayRecentRefresh;
}

// Holds the tray's state and the application state, never the application
// itself, so that the application can go at exit while this thread ends.
void tray_refresh_loop(TrayState& tray, const std::shared_ptr<AppState>& state, const Worker::Run& run) {
    for (;;) {
        if (tray.clock->sleep(kTrayRefreshPause, *run.stop)) return;
        if (!tray.worker.goes_on(run.token)) return;
        if (!state || refreshed_recently(*state)) continue;
        (void)refresh_tray(tray, *state);
    }
}

}  // namespace

Result<void> start_tray_refresh_loop(App& app) {
    auto tray = app.try_state<TrayState>();
    if (!tray) return unexpected("no tray was built");
    if (!tray->clock) tray->clock = system_clock();
    TrayState& state = *tray;
    auto started = state.worker.start([tray = std::move(tray), app_state = app.try_state<AppState>()](
                                          const Worker::Run& run) { tray_refresh_loop(*tray, app_state, run); });
    if (!started) return forward_error(started);
    return {};
}

void stop_tray_refresh_loop(App& app) {
    if (auto tray = app.try_state<TrayState>()) tray->worker.stop();
}

bool wait_for_tray_refresh_loop(TrayState& tray, std::chrono::milliseconds timeout) {
    return tray.worker.join(timeout);
}

// --- menu and icon events ---------------------------------------------------

namespace {

void toggle_tracking(App& app) {
    auto state = app.try_state<AppState>();
    if (!state || !state->tracker) return;
    const bool was_running = is_running(*state->tracker);
    // The worker calls take the store lock themselves: none is held here.
    if (was_running) {
        stop_tracker(*state->tracker);  // the open block is stored up to now
    } else {
        start_tracker(state->tracker);
    }
    {
        auto lock = state->db.lock();
        (void)set_tracking_paused(lock.conn(), was_running);  // the choice survives a restart
    }
    // The check mark follows the click even when the redraw below cannot read
    // the store; the redraw then brings the numbers.
    if (auto tray = app.try_state<TrayState>(); tray && tray->tracking_item)
        (void)tray->tracking_item->set_checked(!was_running);
    (void)state->changed.report();
    (void)app.emit(kTrayCommandEvent, json_word("tracking-changed"));
}

}  // namespace

void on_menu_event(App& app, const std::string& item_id) {
    if (item_id == kTrayQuitId) {
        quit_application(app);
        return;
    }
    if (item_id == kTrayTrackingId) {
        toggle_tracking(app);  // the window stays as it is
        return;
    }
    show_main_window_from_tray(app);
    std::string_view word;
    if (item_id == kTrayFocusId) word = "focus";
    if (item_id == kTrayTimerId) word = "timer";
    if (item_id == kTrayDashboardId) word = "dashboard";
    if (item_id == kTraySyncId) word = "sync";
    if (item_id == kTrayExclusionsId) word = "exclusions";
    if (!word.empty()) (void)app.emit(kTrayCommandEvent, json_word(word));
}

void on_tray_icon_event(App& app, const TrayIconEvent& event) {
    if (event.kind == TrayIconEvent::Kind::Click && event.button == TrayIconEvent::Button::Left &&
        event.state == TrayIconEvent::ButtonState::Up)
        show_main_window_from_tray(app);
}

void show_main_window_from_tray(App& app) {
    auto window = app.get_window("main");
    if (!window) return;
    (void)window->unminimize();
    (void)window->show();
    (void)window->set_focus();
}

void quit_application(App& app) {
    if (auto state = app.try_state<AppState>(); state && state->tracker) stop_tracker(*state->tracker);
    if (auto* shortcuts = app.extension<GlobalShortcutExtension>()) (void)shortcuts->unregister_all(app);
    // The exit hook closes a block again should the tracker have opened one meanwhile.
    app.request_exit(0);
}

}  // namespace kelvara
