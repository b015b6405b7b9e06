// The desktop back end on a real (virtual) display: the window and the page,
// the command bridge from the page, the page's policy, the navigation rules,
// events to the page, visibility, the tray over D-Bus, the global shortcut,
// the second-launch hand-over and the window state. Needs DISPLAY and a
// session bus (scripts/with-session); skipped without a display.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/gtk/gtk_harness.h"
#include "shell/gtk/tray_bus.h"
#include "shell/global_shortcut/global_shortcut.h"
#include "shell/single_instance/single_instance_extension.h"
#include "shell/gtk/tray.h"
#include "shell/opener/opener.h"
#include "shell/shell_test_env.h"
#include "testing/no_copy.h"
#include "testing/process_memory.h"

// Last: Xlib's macros (None, Bool, Status …) must not meet GoogleTest's headers.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

// GTK, GDK, X11, fontconfig and JavaScriptCore keep process-lifetime
// allocations whose stacks cannot be unwound through those libraries, so
// leaks cannot be told apart here; the shell's own code is leak-checked by
// the headless tests.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace kelvara {
namespace {

namespace fs = std::filesystem;
using testing::Driver;
using testing::ShellEnv;
using testing::RecordingOpener;
using testing::run_app;
using testing::shell;
using testing::TrayHost;
using testing::MenuEntry;
using testing::read_menu;
using testing::find_our_item;
using testing::private_bus;
using testing::property;
using testing::call;
using json = nlohmann::json;

#define REQUIRE_DISPLAY() \
    if (!testing::have_display()) GTEST_SKIP() << "needs a display (run under scripts/with-session)"

AppContext page_context() { return build_app_context(embedded_page_files()); }

// Builds the application and runs `script` in it; the run ends with status 0.
void build_and_run(AppBuilder& builder, AppContext context, const std::function<void(Driver&)>& script) {
    auto built = builder.build(std::move(context));
    ASSERT_TRUE(built) << built.error();
    ASSERT_TRUE(built->app);
    EXPECT_EQ(run_app(*built->app, script), 0);
}

AppBuilder gtk_builder(const ShellEnv& env, std::vector<std::string> args = {"kelvara-time"}) {
    GtkOptions options;
    options.register_url_handler = false;
    AppBuilder builder([options](AppParts parts) { return build_gtk_app(std::move(parts), options); });
    builder.env(env.lookup()).args(std::move(args)).handle_exit_signals(false);
    return builder;
}

// The application's own commands as a test dispatcher: a synchronous answer,
// an answer given later from another thread, and a failure.
constexpr const char* kFirstRunFact = "Everything is written to a file on this computer first: /tmp/activity.db";

class TestCommands {
public:
    ~TestCommands() {
        for (auto& t : threads_) t.join();
    }
    InvokeHandler handler() {
        return [this](App&, CommandCall& call) {
            ++calls;
            const auto* args = std::get_if<json>(&call.payload);
            if (call.command == "get_tracking_status") return call.reply.resolve(true);
            if (call.command == "get_first_run_info")
                return call.reply.resolve(json{{"os", "Linux"}, {"permissions", json::array()},
                                               {"facts", {kFirstRunFact}}, {"databasePath", "/tmp/activity.db"}});
            // The page's status poll shows the tracker's state once all three reads answer.
            if (call.command == "list_activity") return call.reply.resolve(json::array());
            if (call.command == "get_today_summary")
                return call.reply.resolve(json{{"date", "2026-12-16"}, {"activeSeconds", 0}, {"topApps", json::array()},
                                               {"appCount", 0}, {"hours", std::vector<int>(24, 0)},
                                               {"currentSlot", 0}, {"queued", 0}});
            if (call.command == "echo") return call.reply.resolve(args ? *args : json());
            if (call.command == "fail") return call.reply.reject("it failed: \"quoted\"");
            if (call.command == "echo_later") {
                auto reply = std::make_shared<CommandReply>(std::move(call.reply));
                json value = args ? *args : json();
                std::lock_guard lock(mutex_);
                threads_.emplace_back([reply, value] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    reply->resolve(value);
                });
                return true;
            }
            return false;
        };
    }
    std::atomic<int> calls{0};

private:
    std::mutex mutex_;
    std::vector<std::thread> threads_;
};

// The navigation requests that web views asked a decision for. An emission
// hook sees each before any handler, also when a handler takes the decision.
class PolicyRequests : testing::NoCopy {
public:
    explicit PolicyRequests(Driver& d) : d_(d) {
        d_.on_main([this] { hook_ = g_signal_add_emission_hook(signal(), 0, &PolicyRequests::hook, this, nullptr); });
    }
    ~PolicyRequests() {
        d_.on_main([this] { g_signal_remove_emission_hook(signal(), hook_); });
    }

    // Main thread.
    bool asked_for(const std::string& uri) const { return std::find(uris_.begin(), uris_.end(), uri) != uris_.end(); }

private:
    static guint signal() { return g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW); }
    static gboolean hook(GSignalInvocationHint*, guint count, const GValue* values, gpointer self) {
        if (count < 3 || g_value_get_enum(&values[2]) == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return TRUE;
        auto* decision = WEBKIT_NAVIGATION_POLICY_DECISION(g_value_get_object(&values[1]));
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(decision);
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        static_cast<PolicyRequests*>(self)->uris_.emplace_back(uri ? uri : "");
        return TRUE;
    }

    Driver& d_;
    gulong hook_ = 0;
    std::vector<std::string> uris_;
};

// The page's call of a command through the real bridge; {"ok": reply} or {"error": text}.
json page_call(Driver& d, const json& message_or_text) {
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
    const std::string text = message_or_text.is_string() ? message_or_text.get<std::string>() : message_or_text.dump();
    g_variant_builder_add(&args, "{sv}", "message", g_variant_new_string(text.c_str()));
    auto result = d.js(R"(
        try {
            const reply = await window.webkit.messageHandlers.kelvara.postMessage(message);
            return {ok: JSON.parse(reply)};
        } catch (e) {
            return {error: e.message};
        })",
                       g_variant_builder_end(&args));
    if (!result) return {{"script_error", result.error()}};
    return json::parse(*result);
}

TEST(GtkApp, WindowShowsThePageAndTheBridgeAnswersItsCalls) {
    REQUIRE_DISPLAY();
    testing::DisplayInputLock input;
    ShellEnv env;
    TestCommands commands;
    auto builder = gtk_builder(env);
    builder.invoke_handler(commands.handler());
    std::string screenshot;
    build_and_run(builder, page_context(), [&](Driver& d) {
        ASSERT_TRUE(d.wait_for_page());

        // The configured window: 440 × 700 inside its frame, titled, shown.
        const auto facts = d.on_main([&d] {
            GtkWindow* window = d.app().main_window()->gtk_window();
            int width = 0, height = 0;
            gtk_window_get_size(window, &width, &height);
            GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
            const unsigned long xid = gdk_window ? GDK_WINDOW_XID(gdk_window) : 0;
            return std::tuple{width, height, std::string(gtk_window_get_title(window)), xid,
                              bool(gtk_widget_get_visible(GTK_WIDGET(window)))};
        });
        const auto& [width, height, title, xid, visible] = facts;
        EXPECT_EQ(width, 440);
        EXPECT_EQ(height, 700);
        EXPECT_EQ(title, "Kelvara Time");
        EXPECT_TRUE(visible);
        ASSERT_NE(xid, 0u);
        const std::string geometry = shell("xwininfo -id " + std::to_string(xid));
        EXPECT_NE(geometry.find("Width: 440"), std::string::npos) << geometry;
        EXPECT_NE(geometry.find("Height: 700"), std::string::npos) << geometry;
        // Size limits as configured; no maximize function and no maximize
        // button in the window manager hints (Motif: functions bit 0x10,
        // decorations bit 0x40).
        const std::string props = shell("xprop -id " + std::to_string(xid) + " WM_NORMAL_HINTS _MOTIF_WM_HINTS");
        EXPECT_NE(props.find("minimum size: 400 by 600"), std::string::npos) << props;
        EXPECT_NE(props.find("maximum size: 560 by 900"), std::string::npos) << props;
        std::smatch motif;
        ASSERT_TRUE(std::regex_search(props, motif, std::regex(R"(_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = (0x[0-9a-f]+), (0x[0-9a-f]+), (0x[0-9a-f]+))"))) << props;
        EXPECT_EQ(std::stoul(motif[2].str(), nullptr, 16) & 0x10, 0u) << props;
        EXPECT_EQ(std::stoul(motif[3].str(), nullptr, 16) & 0x40, 0u) << props;
        // A maximize that a window manager carries out anyway is undone. The
        // window manager takes requests in order: once the keep-above request
        // sent after it shows in the window's state, the maximize request has
        // been handled, and what remains is the undoing.
        const std::string state_of_window = "xprop -id " + std::to_string(xid) + " _NET_WM_STATE";
        std::string wm_state;
        const auto wm_state_is = [&](bool above, bool maximized) {
            return testing::eventually([&] {
                wm_state = shell(state_of_window);
                return (wm_state.find("_NET_WM_STATE_ABOVE") != std::string::npos) == above &&
                       (wm_state.find("_NET_WM_STATE_MAXIMIZED") != std::string::npos) == maximized;
            });
        };
        d.on_main([&d] {
            gtk_window_maximize(d.app().main_window()->gtk_window());
            gtk_window_set_keep_above(d.app().main_window()->gtk_window(), TRUE);
        });
        EXPECT_TRUE(wm_state_is(true, false)) << wm_state;
        EXPECT_TRUE(d.wait_until([&d] { return !gtk_window_is_maximized(d.app().main_window()->gtk_window()); }));
        d.on_main([&d] { gtk_window_set_keep_above(d.app().main_window()->gtk_window(), FALSE); });
        EXPECT_TRUE(wm_state_is(false, false)) << wm_state;

        // The page made its first command calls through the bridge and shows the answers
        // (a fresh profile opens on the first-run screen, with the facts it was sent).
        const std::string text = d.js_until("return document.body.innerText;", [](const std::string& t) {
            return t.find(kFirstRunFact) != std::string::npos;
        });
        EXPECT_NE(text.find(kFirstRunFact), std::string::npos) << text;
        EXPECT_EQ(*d.js("return location.origin;"), "\"kelvara://localhost\"");
        EXPECT_EQ(*d.js("return window.isSecureContext;"), "true");

        // Calls from the page: answered at once, answered later from another
        // thread, failed with the command's text, unknown, not granted, malformed.
        const json args = {{"text", "h\u00e9llo \"quoted\" </script>"}, {"n", 2}, {"list", {1, 2, 3}}};
        EXPECT_EQ(page_call(d, {{"command", "echo"}, {"args", args}}), json({{"ok", args}}));
        EXPECT_EQ(page_call(d, {{"command", "echo_later"}, {"args", args}}), json({{"ok", args}}));
        EXPECT_EQ(page_call(d, {{"command", "echo"}}), json({{"ok", json::object()}}));
        EXPECT_EQ(page_call(d, {{"command", "fail"}, {"args", json::object()}}),
                  json({{"error", "it failed: \"quoted\""}}));
        EXPECT_EQ(page_call(d, {{"command", "nope"}, {"args", json::object()}}),
                  json({{"error", "Command nope not found"}}));
        EXPECT_EQ(page_call(d, {{"command", "plugin:window|hide"}, {"args", json::object()}}),
                  json({{"error", "plugin:window|hide is not allowed for the window main"}}));
        for (const json& bad : {json("not json"), json("[1,2]"), json(R"({"command": 5})"),
                                json(R"({"command": "echo", "args": [1]})")}) {
            const json reply = page_call(d, bad);
            ASSERT_TRUE(reply.contains("error")) << bad << " -> " << reply;
            EXPECT_NE(reply["error"].get<std::string>().find("JSON text of"), std::string::npos) << reply;
        }

        // The policy: an inline script is refused, so is eval.
        auto inline_script = d.js(R"(
            window.__inlineRan = false;
            const violation = new Promise(resolve =>
                document.addEventListener('securitypolicyviolation', e => resolve(e.effectiveDirective), {once: true}));
            const s = document.createElement('script');
            s.textContent = 'window.__inlineRan = true;';
            document.head.appendChild(s);
            const directive = await Promise.race([violation, new Promise(r => setTimeout(() => r(null), 2000))]);
            return {ran: window.__inlineRan, directive};)");
        ASSERT_TRUE(inline_script) << inline_script.error();
        EXPECT_EQ(json::parse(*inline_script)["ran"], false) << *inline_script;
        EXPECT_EQ(json::parse(*inline_script)["directive"], "script-src-elem") << *inline_script;
        EXPECT_EQ(*d.js("try { eval('1 + 1'); return 'ran'; } catch (e) { return e.name; }"), "\"EvalError\"");
        // Its header: the build's policy with the page's script hashes.
        auto header = d.js(R"(
            const r = await fetch('/index.html');
            return [r.headers.get('content-security-policy'), r.headers.get('content-type')];)");
        ASSERT_TRUE(header) << header.error();
        const json headers = json::parse(*header);
        EXPECT_EQ(headers[0], html_security_policy(d.app().context(), "/index.html"));
        EXPECT_EQ(headers[1], "text/html");

        // Navigation away from the page is refused; the page stays. The
        // decision is taken on the main thread right after the request shows
        // up there.
        PolicyRequests requests(d);
        ASSERT_TRUE(d.js("location.href = 'https://example.com/'; return true;"));
        EXPECT_TRUE(d.wait_until([&requests] { return requests.asked_for("https://example.com/"); }));
        d.settle();
        EXPECT_EQ(d.on_main([&d] { return std::string(webkit_web_view_get_uri(d.app().main_window()->web_view())); }),
                  "kelvara://localhost/index.html");
        EXPECT_EQ(*d.js("return location.origin;"), "\"kelvara://localhost\"");

        // No zoom by keyboard or by Ctrl and the wheel. A cover over the page
        // takes the pointer's clicks; the plain click and the key "x" sent
        // last show that everything before them has been handled (input
        // arrives in order). Another test's window may come up in front
        // meanwhile and take the input: then it is sent again.
        ASSERT_TRUE(d.js(R"(
            window.__seen = [];
            const cover = document.createElement('div');
            cover.id = 'input-cover';
            cover.style.cssText = 'position:fixed;inset:0;z-index:10;';
            cover.addEventListener('mousedown', () => window.__seen.push('mousedown'));
            document.body.append(cover);
            window.addEventListener('keydown', e => window.__seen.push(e.key), true);
            return true;)"));
        const std::string window_id = std::to_string(xid);
        const std::string seen_both = "return window.__seen.includes('mousedown') && window.__seen.includes('x');";
        bool handled = false;
        for (int attempt = 0; attempt < 5 && !handled; ++attempt) {
            ASSERT_TRUE(d.js("window.__seen = []; return true;"));
            shell("xdotool windowactivate --sync " + window_id + " key ctrl+plus ctrl+equal mousemove --window " +
                  window_id + " 200 300 keydown ctrl click 4 click 4 keyup ctrl click 1 key x");
            handled = d.js_until(seen_both, "true", std::chrono::seconds(20)) == "true";
        }
        ASSERT_TRUE(handled) << "the input never reached the window";
        EXPECT_EQ(d.on_main([&d] { return webkit_web_view_get_zoom_level(d.app().main_window()->web_view()); }), 1.0);
        ASSERT_TRUE(d.js("document.getElementById('input-cover').remove(); return true;"));

        // A screenshot of the window as shown.
        screenshot = (fs::temp_directory_path() / "kelvara-time-window.png").string();
        int rc = -1;
        shell("import -window " + std::to_string(xid) + " " + screenshot, &rc);
        EXPECT_EQ(rc, 0);
        EXPECT_TRUE(fs::exists(screenshot) && fs::file_size(screenshot) > 1000);
    });
    std::printf("screenshot of the window: %s\n", screenshot.c_str());
}

TEST(GtkApp, EventsReachThePageAsDataAndHiddenMeansHidden) {
    REQUIRE_DISPLAY();
    ShellEnv env;
    TestCommands commands;
    auto builder = gtk_builder(env);
    builder.invoke_handler(commands.handler());
    build_and_run(builder, page_context(), [&](Driver& d) {
        ASSERT_TRUE(d.wait_for_page());
        // A receiver of our own, in place of the page's, that records what arrives.
        d.on_main([&d] {
            WebKitWebView* view = d.app().main_window()->web_view();
            WebKitUserScript* script = webkit_user_script_new(
                "window.__received = []; window.__KELVARA_BRIDGE__ = {emit(e, p) { window.__received.push([e, p]); }};",
                WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
            webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), script);
            webkit_user_script_unref(script);
            webkit_web_view_reload(view);
        });
        // The reloaded document is the one with the recorder.
        ASSERT_EQ(d.js_until("return Array.isArray(window.__received);", "true"), "true");
        ASSERT_TRUE(d.wait_for_page());

        const std::string nasty = json("\"); window.__pwned = true; (\"\u2028</script>").dump();
        ASSERT_TRUE(d.app().emit("tray://command", "\"focus\""));
        // From another thread: carried to the main thread first.
        std::thread([&d, &nasty] { (void)d.app().emit("deep-link://action", nasty); }).join();
        const json received = json::parse(d.js_until("return window.__received;", [](const std::string& r) {
            return json::parse(r.empty() ? "[]" : r, nullptr, false).size() >= 2;
        }));
        ASSERT_EQ(received.size(), 2u) << received;
        EXPECT_EQ(received[0], json({"tray://command", "\"focus\""}));
        EXPECT_EQ(received[1], json({"deep-link://action", nasty}));
        EXPECT_EQ(*d.js("return window.__pwned === true;"), "false");

        // A hidden window makes the page hidden.
        auto window = d.app().get_window("main");
        ASSERT_TRUE(window);
        ASSERT_TRUE(d.on_main([&window] { return bool(window->hide()); }));
        EXPECT_EQ(d.js_until("return document.visibilityState;", "\"hidden\""), "\"hidden\"");
        EXPECT_FALSE(*window->is_visible());
        ASSERT_TRUE(window->show());  // from this thread: posted to the main thread
        EXPECT_EQ(d.js_until("return document.visibilityState;", "\"visible\""), "\"visible\"");

        // A document of another origin in the view: the bridge refuses it and
        // the command never runs.
        d.on_main([&d] {
            auto w = d.app().main_window();
            w->allow_navigation_for_test("https://foreign.invalid/");
            webkit_web_view_load_html(w->web_view(), "<html><body>elsewhere</body></html>", "https://foreign.invalid/");
        });
        EXPECT_EQ(d.js_until("return location.origin;", "\"https://foreign.invalid\""), "\"https://foreign.invalid\"");
        ASSERT_TRUE(d.wait_for_page());
        // Counted from here: the page's own poll may still have had a call on its way.
        d.settle();
        const int calls_before = commands.calls.load();
        EXPECT_EQ(page_call(d, {{"command", "echo"}, {"args", json::object()}}),
                  json({{"error", "The command bridge answers only the application's own page"}}));
        EXPECT_EQ(commands.calls.load(), calls_before);
    });
}

TEST(GtkApp, LinksForANewWindowGoToTheBrowserWhenTheOpenerAllowsThem) {
    REQUIRE_DISPLAY();
    testing::DisplayInputLock input;
    ShellEnv env;
    auto opener = std::make_shared<RecordingOpener>();
    auto builder = gtk_builder(env);
    builder.add_extension(std::make_shared<OpenerExtension>(opener));
    AppContext context = page_context();
    context.window_permissions = main_window_permissions("https://api.kelvara.test", "https://dash.kelvara.test");
    build_and_run(builder, std::move(context), [&](Driver& d) {
        ASSERT_TRUE(d.wait_for_page());
        // A link with target _blank, one clicked with Ctrl held, one with Shift
        // held, and a plain click on a link away from the page.
        auto clicked = d.js(R"(
            const click = (href, init, target) => {
                const a = document.createElement('a');
                a.href = href;
                if (target) a.target = target;
                document.body.append(a);
                a.dispatchEvent(new MouseEvent('click', {bubbles: true, cancelable: true, ...init}));
                a.remove();
            };
            click('https://dash.kelvara.test/reports', {}, '_blank');
            click('https://evil.example/new-window', {}, '_blank');
            click('https://dash.kelvara.test/plain', {});
            return true;)");
        ASSERT_TRUE(clicked) << clicked.error();
        EXPECT_TRUE(testing::eventually([&opener] { return !opener->taken().empty(); }));
        // Modifier keys come only with real input: a link over the whole page,
        // clicked through the X server with Ctrl, then Shift held.
        const unsigned long xid = d.on_main([&d] {
            return GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(d.app().main_window()->gtk_window())));
        });
        // Another test's window may come up in front meanwhile and take the
        // click: a click that the page never saw is made again. The link
        // takes one click only and then goes; a floor under it takes any
        // later one, so that no click reaches the page's own controls.
        auto real_click = [&](const std::string& href, const std::string& key, bool expect_opened) {
            GVariantBuilder args;
            g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
            g_variant_builder_add(&args, "{sv}", "href", g_variant_new_string(href.c_str()));
            ASSERT_TRUE(d.js(R"(
                if (!document.getElementById('floor')) {
                    const floor = document.createElement('div');
                    floor.id = 'floor';
                    floor.style.cssText = 'position:fixed;inset:0;z-index:9;';
                    document.body.append(floor);
                }
                window.__clicked = false;
                const a = document.createElement('a');
                a.href = href;
                a.style.cssText = 'position:fixed;inset:0;z-index:10;display:block;';
                a.addEventListener('click', () => {
                    window.__clicked = true;
                    setTimeout(() => a.remove(), 0);
                });
                document.body.append(a);
                return true;)",
                             g_variant_builder_end(&args)));
            const std::size_t before = opener->taken().size();
            bool seen = false;
            for (int attempt = 0; attempt < 5 && !seen; ++attempt) {
                shell("xdotool windowactivate --sync " + std::to_string(xid) + " mousemove --window " + std::to_string(xid) +
                      " 200 300 keydown " + key + " click 1 keyup " + key);
                seen = d.js_until("return window.__clicked;", "true", std::chrono::seconds(20)) == "true";
            }
            ASSERT_TRUE(seen) << "the click never reached the page: " << href;
            if (expect_opened) {
                EXPECT_TRUE(testing::eventually([&] { return opener->taken().size() > before; })) << href;
            }
        };
        real_click("https://dash.kelvara.test/ctrl", "ctrl", true);
        real_click("https://dash.kelvara.test/shift", "shift", true);
        real_click("https://evil.example/ctrl", "ctrl", false);
        // The page's requests reach the program in order: once the last one
        // is opened, the refused ones before it have been decided.
        real_click("https://dash.kelvara.test/last", "ctrl", true);
        EXPECT_EQ(opener->taken(), (std::vector<std::string>{"https://dash.kelvara.test/reports",
                                                             "https://dash.kelvara.test/ctrl",
                                                             "https://dash.kelvara.test/shift",
                                                             "https://dash.kelvara.test/last"}));
        // The plain click did not take the view away from the page.
        EXPECT_EQ(*d.js("return location.origin;"), "\"kelvara://localhost\"");
    });
}

// --- tray ---------------------------------------------------------------------

TEST(GtkApp, TrayMenuIsReadAndClickedOverDBus) {
    REQUIRE_DISPLAY();
    TrayHost host;
    if (!host.available()) GTEST_SKIP() << "no StatusNotifier watcher (haskell-status-notifier-item-utils)";
    ShellEnv env;
    std::vector<std::string> chosen;  // main thread
    std::shared_ptr<TrayIcon> icon;
    auto builder = gtk_builder(env);
    builder.setup([&](App& app) -> Result<void> {
        TrayConfig config;
        config.id = "kelvaratime";
        config.tooltip = "Kelvara Time";
        config.menu = {{TrayItemConfig::Kind::Check, "tray-tracking", "Tracking", true, true},
                       {TrayItemConfig::Kind::Separator, "", "", true, false},
                       {TrayItemConfig::Kind::Item, "tray-pulse", "Pulse today   \u2014", false, false},
                       {TrayItemConfig::Kind::Item, "tray-focus", "Start focus session", true, false},
                       {TrayItemConfig::Kind::Item, "tray-quit", "Quit Kelvara Time", true, false}};
        RgbaImage image{32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 0xff)};
        config.icon = image;
        config.on_menu = [&](App&, const std::string& id) {
            chosen.push_back(id);
            // As the real handler does: the check mark set again by the program.
            if (id == "tray-tracking") (void)icon->item("tray-tracking")->set_checked(false);
        };
        auto built_icon = app.tray().build(std::move(config));
        if (!built_icon) return unexpected(built_icon.error());
        icon = *built_icon;
        return {};
    });
    build_and_run(builder, page_context(), [&](Driver& d) {
        ASSERT_TRUE(icon);
        EXPECT_EQ(icon->item("tray-pulse") != nullptr, true);
        EXPECT_EQ(icon->item("nope"), nullptr);
        EXPECT_EQ(icon->item(""), nullptr);  // separators have none
        GDBusConnection* app_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        ASSERT_TRUE(app_bus);
        const std::string unique = g_dbus_connection_get_unique_name(app_bus);
        g_object_unref(app_bus);
        GDBusConnection* bus = private_bus();
        ASSERT_TRUE(bus);

        std::optional<std::pair<std::string, std::string>> item;
        testing::eventually([&] { return (item = find_our_item(bus, unique)).has_value(); });
        ASSERT_TRUE(item) << "the tray item did not register with the watcher";
        GVariant* menu_path = property(bus, item->first, item->second, "org.kde.StatusNotifierItem", "Menu");
        ASSERT_TRUE(menu_path);
        const std::string menu = g_variant_get_string(menu_path, nullptr);
        g_variant_unref(menu_path);

        auto entries = read_menu(bus, item->first, menu);
        ASSERT_EQ(entries.size(), 5u);
        EXPECT_EQ(entries[0].label, "Tracking");
        EXPECT_EQ(entries[0].toggle_state, 1);
        EXPECT_EQ(entries[2].label, "Pulse today   \u2014");
        EXPECT_FALSE(entries[2].enabled);
        EXPECT_EQ(entries[3].label, "Start focus session");

        // Changes from a worker thread are posted and appear in the exported menu.
        std::thread([&icon] {
            EXPECT_TRUE(icon->item("tray-pulse")->set_text("Pulse today   72"));
            EXPECT_TRUE(icon->item("tray-focus")->set_enabled(false));
            EXPECT_TRUE(icon->set_tooltip("Kelvara Time \u2014 Paused"));
            EXPECT_TRUE(icon->set_icon(RgbaImage{32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 0x40)}));
            EXPECT_FALSE(icon->set_icon(RgbaImage{32, 32, {1, 2, 3}}));
        }).join();
        testing::eventually([&] {
            entries = read_menu(bus, item->first, menu);
            return entries.size() == 5 && entries[2].label == "Pulse today   72" && !entries[3].enabled;
        });
        ASSERT_EQ(entries.size(), 5u);
        EXPECT_EQ(entries[2].label, "Pulse today   72");
        EXPECT_FALSE(entries[3].enabled);
        GVariant* title = property(bus, item->first, item->second, "org.kde.StatusNotifierItem", "Title");
        ASSERT_TRUE(title);
        EXPECT_STREQ(g_variant_get_string(title, nullptr), "Kelvara Time \u2014 Paused");
        g_variant_unref(title);

        // Clicks over D-Bus reach the handler once each; the program's own
        // check-mark change does not count as a click.
        for (int index : {3, 0}) {
            GVariant* done = call(bus, item->first, menu, "com.canonical.dbusmenu", "Event",
                                  g_variant_new("(isvu)", entries[static_cast<std::size_t>(index)].id, "clicked",
                                                g_variant_new_string(""), 0u));
            if (done) g_variant_unref(done);
        }
        EXPECT_TRUE(d.wait_until([&chosen] { return chosen.size() >= 2; }));
        // A click that the check-mark change made would have been handled
        // before the menu is read again (one connection's calls are handled
        // in order) and before the main loop's next turns.
        entries = read_menu(bus, item->first, menu);
        d.settle();
        EXPECT_EQ(d.on_main([&chosen] { return chosen; }), (std::vector<std::string>{"tray-focus", "tray-tracking"}));
        ASSERT_EQ(entries.size(), 5u);
        EXPECT_EQ(entries[0].toggle_state, 0);
        g_object_unref(bus);
    });
}

// --- global shortcut ------------------------------------------------------------

TEST(GtkApp, GlobalShortcutFiresOnTheKeyPress) {
    REQUIRE_DISPLAY();
    testing::DisplayInputLock input;
    ShellEnv env;
    std::vector<std::string> pressed;  // main thread
    bool marker = false;               // main thread
    auto shortcut = parse_accelerator("CmdOrCtrl+Shift+F");
    ASSERT_TRUE(shortcut);
    auto builder = gtk_builder(env);
    builder.add_extension(std::make_shared<GlobalShortcutExtension>(
        std::vector<Accelerator>{*shortcut}, [&pressed](App& app, const Accelerator& a, ShortcutState state) {
            EXPECT_TRUE(app.on_main_thread());
            pressed.push_back(a.to_string() + (state == ShortcutState::Pressed ? " pressed" : " released"));
        }));
    build_and_run(builder, page_context(), [&](Driver& d) {
        ASSERT_TRUE(d.wait_for_page());
        int rc = -1;
        shell("xdotool key ctrl+shift+f", &rc);
        ASSERT_EQ(rc, 0);
        EXPECT_TRUE(d.wait_until([&pressed] { return !pressed.empty(); }));
        EXPECT_EQ(d.on_main([&pressed] { return pressed; }), (std::vector<std::string>{"Ctrl+Shift+F pressed"}));
        // Unregistered, the key does nothing more. Another shortcut pressed
        // after it shows when the key has been handled: the X server sends
        // key presses in order.
        auto* extension = d.app().extension<GlobalShortcutExtension>();
        ASSERT_TRUE(extension);
        ASSERT_TRUE(d.on_main([&] {
            (void)extension->unregister_all(d.app());
            return bool(d.app().shortcuts().register_shortcut(
                *parse_accelerator("CmdOrCtrl+Shift+G"), [&marker](App&, const Accelerator&, ShortcutState) { marker = true; }));
        }));
        shell("xdotool key ctrl+shift+f key ctrl+shift+g");
        EXPECT_TRUE(d.wait_until([&marker] { return marker; }));
        EXPECT_EQ(d.on_main([&pressed] { return pressed.size(); }), 1u);
    });
}

TEST(GtkApp, AShortcutHeldByAnotherProgramFailsTheBuild) {
    REQUIRE_DISPLAY();
    // Another X client holds Ctrl+Shift+F9 on the root window.
    Display* other = XOpenDisplay(nullptr);
    ASSERT_TRUE(other);
    const KeyCode code = XKeysymToKeycode(other, XK_F9);
    XGrabKey(other, code, ControlMask | ShiftMask, DefaultRootWindow(other), True, GrabModeAsync, GrabModeAsync);
    XSync(other, False);

    ShellEnv env;
    auto builder = gtk_builder(env);
    // The single instance first, as the program has it: the page is under way
    // when the shortcut fails, and goes with the failed build.
    builder.add_extension(std::make_shared<SingleInstanceExtension>([](App&, std::vector<std::string>, std::string) {}));
    builder.add_extension(std::make_shared<GlobalShortcutExtension>(
        std::vector<Accelerator>{*parse_accelerator("CmdOrCtrl+Shift+F9")}, [](App&, const Accelerator&, ShortcutState) {}));
    auto built = builder.build(page_context());
    XCloseDisplay(other);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), "global-shortcut: the shortcut Ctrl+Shift+F9 is already held by another program");
}

// --- second launch ----------------------------------------------------------------

TEST(GtkApp, SecondLaunchHandsOverAndEndsBeforeAnyWindow) {
    REQUIRE_DISPLAY();
    ShellEnv env;
    std::vector<std::pair<std::vector<std::string>, std::string>> received;  // main thread
    auto builder = gtk_builder(env);
    builder.add_extension(std::make_shared<SingleInstanceExtension>(
        [&received](App& app, std::vector<std::string> args, std::string cwd) {
            EXPECT_TRUE(app.on_main_thread());
            received.emplace_back(std::move(args), std::move(cwd));
        }));
    build_and_run(builder, page_context(), [&](Driver& d) {
        ASSERT_TRUE(d.wait_for_page());
        // A second copy (same user, same runtime folder) built with this back end.
        auto second = gtk_builder(env, {"kelvara-time", "kelvaratime://focus/start?minutes=50"});
        bool second_window_created = false;
        second.setup([&second_window_created](App&) -> Result<void> {
            second_window_created = true;
            return {};
        });
        second.add_extension(std::make_shared<SingleInstanceExtension>([](App&, std::vector<std::string>, std::string) {}));
        const auto web_processes = [] {
            const auto tree = testing::process_tree(getpid());
            return std::count_if(tree.begin(), tree.end(),
                                 [](const auto& process) { return process.second.starts_with("WebKitWebProces"); });
        };
        const auto before = web_processes();
        auto second_built = second.build(page_context());
        ASSERT_TRUE(second_built) << second_built.error();
        EXPECT_EQ(second_built->app, nullptr);
        EXPECT_EQ(second_built->ended_early, 0);
        EXPECT_FALSE(second_window_created);
        // Its page was never started: no web process came with it.
        EXPECT_EQ(web_processes(), before);
        EXPECT_TRUE(d.wait_until([&received] { return !received.empty(); }));
        const auto got = d.on_main([&received] { return received; });
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].first, (std::vector<std::string>{"kelvara-time", "kelvaratime://focus/start?minutes=50"}));
        EXPECT_EQ(got[0].second, fs::current_path().string());
    });
}

// --- closing and the window state -------------------------------------------------

TEST(GtkApp, CloseRequestAndWindowStateAcrossRuns) {
    REQUIRE_DISPLAY();
    ShellEnv env;
    // First run: the close request is turned into hiding; the size and place are kept.
    {
        std::vector<std::string> events;
        auto builder = gtk_builder(env);
        builder.setup([](App& app) { return app.register_window_state(); });
        builder.on_window_event([&events](App&, Window& window, WindowEvent& event) {
            events.push_back(event.kind == WindowEvent::Kind::CloseRequested ? "close-requested" : "destroyed");
            if (event.kind == WindowEvent::Kind::CloseRequested) {
                event.prevent_close();
                (void)window.hide();
            }
        });
        build_and_run(builder, page_context(), [&](Driver& d) {
            ASSERT_TRUE(d.wait_for_page());
            d.on_main([&d] {
                GtkWindow* w = d.app().main_window()->gtk_window();
                gtk_window_resize(w, 500, 800);
                gtk_window_move(w, 120, 90);
            });
            EXPECT_TRUE(d.wait_until([&d] {
                auto g = d.app().main_window()->geometry();
                return g && g->width == 500 && g->height == 800;
            }));
            // The window manager's close button.
            d.on_main([&d] { gtk_window_close(d.app().main_window()->gtk_window()); });
            EXPECT_TRUE(d.wait_until([&events] { return !events.empty(); }));
            EXPECT_TRUE(d.wait_until([&d] { return !*d.app().get_window("main")->is_visible(); }));
            EXPECT_EQ(d.on_main([&events] { return events; }), (std::vector<std::string>{"close-requested"}));
        });
    }
    const auto saved = json::parse(testing::read_file(env.home() / ".local/share/com.timekelvara.desktop/.window-state.json"));
    EXPECT_EQ(saved["main"]["width"], 500);
    EXPECT_EQ(saved["main"]["height"], 800);
    // Second run: restored; a close that is not prevented ends the run.
    {
        auto builder = gtk_builder(env);
        builder.setup([](App& app) { return app.register_window_state(); });
        std::vector<std::string> events;
        builder.on_window_event([&events](App&, Window&, WindowEvent& event) {
            events.push_back(event.kind == WindowEvent::Kind::CloseRequested ? "close-requested" : "destroyed");
        });
        auto built = builder.build(page_context());
        ASSERT_TRUE(built) << built.error();
        auto& app = dynamic_cast<GtkShellApp&>(*built->app);
        std::thread helper([&app] {
            Driver d(app);
            EXPECT_TRUE(d.wait_until([&d] {
                auto w = d.app().main_window();
                int width = 0, height = 0;
                if (w && w->gtk_window()) gtk_window_get_size(w->gtk_window(), &width, &height);
                return width == 500 && height == 800;
            }));
            d.on_main([&d] { gtk_window_close(d.app().main_window()->gtk_window()); });
        });
        const int status = app.run({});
        helper.join();
        EXPECT_EQ(status, 0);
        EXPECT_EQ(events, (std::vector<std::string>{"close-requested", "destroyed"}));
    }
}

}  // namespace
}  // namespace kelvara
