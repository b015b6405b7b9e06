// A focus session reaching its planned length, in the whole program on the
// desktop back end (its own web view, the real set-up, store and tracker),
// with the session's notification service (dunst, started by the bus on
// demand): the notice is shown once its minute has passed, says "1 minute",
// and is not shown again by the page's later checks nor after a reload. What
// reaches the service is watched on the bus as a monitor sees it. The waits
// are the page's real ones (a minute, checks every 30 s): slow on purpose.
// Saves a screenshot of the desktop with the notice and prints its path.
// Needs DISPLAY and a session bus (scripts/with-session); skipped without.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/gtk/tray_bus.h"
#include "support/time_text.h"
#include "testing/no_copy.h"
#include "shell/gtk/desktop_program.h"  // last: it brings GDK's X11 macros

namespace kelvara {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Driver;

struct SeenNotice {
    std::string sender;
    std::string app_name;
    std::string summary;
    std::string body;
    std::chrono::system_clock::time_point at;
};

// Every Notify call on the session bus on its way to the notification
// service, as a bus monitor sees it (org.freedesktop.DBus.Monitoring).
class NotifyMonitor : testing::NoCopy {
public:
    NotifyMonitor() : seen_(std::make_shared<Seen>()) {
        bus_ = testing::private_bus();
        if (!bus_) return;
        // Calls meant for the service arrive here too: the filter takes them
        // before GDBus would answer them, since a monitor must never send.
        filter_ = g_dbus_connection_add_filter(bus_, &NotifyMonitor::on_message, new std::shared_ptr<Seen>(seen_),
                                               [](gpointer data) { delete static_cast<std::shared_ptr<Seen>*>(data); });
        const gchar* rules[] = {"type='method_call',interface='org.freedesktop.Notifications',member='Notify'", nullptr};
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus.Monitoring", "BecomeMonitor",
                                                      g_variant_new("(^asu)", rules, 0u), nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (reply) {
            g_variant_unref(reply);
            watching_ = true;
        } else {
            error_ = error ? error->message : "no answer";
            if (error) g_error_free(error);
        }
    }
    ~NotifyMonitor() {
        if (!bus_) return;
        g_dbus_connection_remove_filter(bus_, filter_);
        g_dbus_connection_close_sync(bus_, nullptr, nullptr);
        g_object_unref(bus_);
    }

    bool watching() const { return watching_; }
    const std::string& error() const { return error_; }

    // The notices sent by the bus connection `sender` so far.
    std::vector<SeenNotice> from(const std::string& sender) const {
        std::lock_guard lock(seen_->mutex);
        std::vector<SeenNotice> out;
        for (const auto& notice : seen_->notices)
            if (notice.sender == sender) out.push_back(notice);
        return out;
    }

private:
    struct Seen {
        mutable std::mutex mutex;
        std::vector<SeenNotice> notices;
    };

    static GDBusMessage* on_message(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
        if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
        GVariant* body = g_dbus_message_get_body(message);
        if (body && g_variant_is_of_type(body, G_VARIANT_TYPE("(susssasa{sv}i)"))) {
            const gchar* app = nullptr;
            const gchar* summary = nullptr;
            const gchar* text = nullptr;
            g_variant_get(body, "(&su&s&s&s@as@a{sv}i)", &app, nullptr, nullptr, &summary, &text, nullptr, nullptr,
                          nullptr);
            const gchar* sender = g_dbus_message_get_sender(message);
            auto& seen = **static_cast<std::shared_ptr<Seen>*>(data);
            std::lock_guard lock(seen.mutex);
            seen.notices.push_back({sender ? sender : "", app, summary, text, std::chrono::system_clock::now()});
        }
        g_object_unref(message);
        return nullptr;
    }

    std::shared_ptr<Seen> seen_;
    GDBusConnection* bus_ = nullptr;
    guint filter_ = 0;
    bool watching_ = false;
    std::string error_;
};

// Asks the bus to start the notification service (dunst is started on demand).
bool notification_service_starts() {
    GDBusConnection* bus = testing::private_bus();
    if (!bus) return false;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "StartServiceByName",
        g_variant_new("(su)", "org.freedesktop.Notifications", 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 20000, nullptr,
        nullptr);
    if (reply) g_variant_unref(reply);
    g_object_unref(bus);
    return reply != nullptr;
}

// A command through the page's own bridge; its reply as JSON text.
std::string command(Driver& d, const std::string& name) {
    return d.js("return JSON.parse(await window.webkit.messageHandlers.kelvara.postMessage("
                "JSON.stringify({ command: '" + name + "', args: {} })));")
        .value_or("");
}

TEST(DesktopNotices, AFocusSessionPastItsPlannedLengthIsAnnouncedOnce) {
    if (auto why = testing::no_desktop_session()) GTEST_SKIP() << *why;
    ASSERT_TRUE(notification_service_starts()) << "no notification service on the session bus (dunst: scripts/setup)";
    NotifyMonitor monitor;
    ASSERT_TRUE(monitor.watching()) << monitor.error();

    testing::ShellEnv env;
    const fs::path shot = fs::path(KELVARA_SOURCE_DIR) / "build" / "e2e-shots" / "desktop-focus-notice.png";
    testing::run_desktop_program(
        env,
        [&](Driver& d) {
            // The program's own bus connection, which its notices come from.
            GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
            ASSERT_TRUE(session);
            const std::string program = g_dbus_connection_get_unique_name(session);

            // Notifications on, from Settings: the switch asks for permission,
            // which the desktop grants while its service answers.
            const std::string switch_on =
                "const tab = [...document.querySelectorAll('.panel__tabs .tab')].find((t) => t.textContent === "
                "'Settings'); tab?.click();"
                "const box = [...document.querySelectorAll('label')].find((l) => l.textContent === 'Desktop "
                "notifications')?.querySelector('input');"
                "if (box && !box.checked) box.click();"
                "return localStorage.getItem('kelvaratime.notifications');";
            ASSERT_EQ(d.js_until(switch_on, R"("true")"), R"("true")") << env.log();

            // A one-minute focus session from the Focus tab.
            const std::string start =
                "const tab = [...document.querySelectorAll('.panel__tabs .tab')].find((t) => t.textContent === "
                "'Focus'); tab?.click();"
                "if (document.querySelector('.stopwatch')) return true;"
                "const minutes = document.querySelector('.focus-start input');"
                "const start = [...document.querySelectorAll('.focus-start button')].find((b) => b.textContent === "
                "'Start focus');"
                "if (!minutes || !start || start.disabled) return false;"
                "if (minutes.value !== '1') {"
                "  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(minutes, '1');"
                "  minutes.dispatchEvent(new Event('input', { bubbles: true }));"
                "  return false;"
                "}"
                "start.click(); return false;";
            ASSERT_EQ(d.js_until(start, "true"), "true") << env.log();
            const auto state = nlohmann::json::parse(command(d, "get_focus_state"), nullptr, false);
            ASSERT_TRUE(state.is_object() && state["session"].is_object()) << state.dump();
            const std::string id = state["session"]["id"];
            EXPECT_EQ(state["session"]["plannedMinutes"], 1);
            const auto started = parse_time(state["session"]["startedAt"].get<std::string>());
            ASSERT_TRUE(started) << state.dump();

            // Within a check's 30 s after the minute has passed.
            ASSERT_TRUE(testing::eventually([&] { return !monitor.from(program).empty(); }, 150s)) << env.log();
            // The service shows it (dunst counts it among those on screen).
            EXPECT_TRUE(testing::eventually([] { return testing::shell("dunstctl count displayed") != "0"; }, 20s));
            fs::create_directories(shot.parent_path());
            testing::shell("sleep 0.5; import -window root " + shot.string());
            const auto first = monitor.from(program);
            ASSERT_EQ(first.size(), 1u);
            EXPECT_EQ(first[0].app_name, "Kelvara Time");
            EXPECT_EQ(first[0].summary, "Focus session complete");
            EXPECT_EQ(first[0].body, "1 minute is up — end it when you're ready.");
            EXPECT_GE(first[0].at - *started, 60s) << "announced before its planned length had passed";
            EXPECT_EQ(d.js("return JSON.parse(localStorage.getItem('kelvaratime.notified')).focus;").value_or(""),
                      nlohmann::json::array({id}).dump());

            // The page reloaded checks again at once and then every 30 s; the
            // session still runs, and its notice stays shown once.
            ASSERT_TRUE(d.js("location.reload();"));
            EXPECT_EQ(d.js_until("return document.querySelectorAll('.panel__tabs .tab').length;", "4"), "4");
            EXPECT_EQ(nlohmann::json::parse(command(d, "get_focus_state"), nullptr, false)["session"]["id"], id);
            std::this_thread::sleep_for(35s);
            EXPECT_EQ(monitor.from(program).size(), 1u);
            EXPECT_EQ(d.js("return JSON.parse(localStorage.getItem('kelvaratime.notified')).focus;").value_or(""),
                      nlohmann::json::array({id}).dump());
            g_object_unref(session);
            std::printf("screenshot of the desktop with the notice: %s\n", shot.c_str());
        });
}

}  // namespace
}  // namespace kelvara
