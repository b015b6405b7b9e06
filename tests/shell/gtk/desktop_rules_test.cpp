// The desktop back end's rules that need no display: where the web view may
// go, what the page scheme answers, keybinder's key texts, the environment the
// program gives itself and the one programs it opens get, desktop entries,
// the claim of the link scheme, and which back end make_app_builder picks.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <map>

#include "shell/gtk/gtk_harness.h"
#include "shell/core/desktop_entry.h"
#include "shell/gtk/desktop_environment.h"
#include "shell/gtk/gtk_app.h"
#include "shell/gtk/key_grabber.h"
#include "shell/gtk/libnotify_notifier.h"
#include "shell/gtk/navigation.h"
#include "shell/gtk/page_server.h"
#include "shell/gtk/url_handler.h"
#include "shell/opener/opener.h"
#include "shell/core/own_environment.h"
#include "shell/shell_test_env.h"

namespace kelvara {
namespace {

using testing::ShellEnv;

// An origin is the scheme, the host and a port that is not the scheme's default, in lower case,
// with path, query and fragment dropped. Port 1420 therefore stays, while 443 goes for https and
// 80 for http.
TEST(Navigation, OriginsOfUris) {
    EXPECT_EQ(uri_origin("kelvara://localhost/index.html"), "kelvara://localhost");
    EXPECT_EQ(uri_origin("KELVARA://LocalHost/assets/x.js?v=1#f"), "kelvara://localhost");
    EXPECT_EQ(uri_origin("http://localhost:1420/"), "http://localhost:1420");
    EXPECT_EQ(uri_origin("https://Example.com:443/a"), "https://example.com");
    EXPECT_EQ(uri_origin("http://example.com:80"), "http://example.com");
    // This parses as a URI but names no host, so it has no origin to compare. The navigation rules
    // must let the about: pages in by another way than equal origins.
    EXPECT_EQ(uri_origin("about:blank"), std::nullopt);
    EXPECT_EQ(uri_origin("not a uri"), std::nullopt);
    EXPECT_EQ(uri_origin(""), std::nullopt);
}

// Two things decide a verdict: whether the target has the page's origin, and whether the user
// asked for a new window, by the link itself or by a modifier key. The page's own address loads in
// place but is refused for a new window, since the browser has no use for it.
TEST(Navigation, OnlyThePageOriginLoadsAndNewWindowsGoToTheBrowser) {
    const std::string page = "kelvara://localhost";
    struct Case {
        const char* uri;
        bool new_window;
        bool modified;
        NavigationVerdict verdict;
    };
    const Case cases[] = {
        {"kelvara://localhost/index.html", false, false, NavigationVerdict::Load},
        {"kelvara://localhost/#/settings", false, false, NavigationVerdict::Load},
        {"about:blank", false, false, NavigationVerdict::Load},  // a frame the page makes itself
        {"about:srcdoc", false, false, NavigationVerdict::Load},
        {"https://example.com/", false, false, NavigationVerdict::Refuse},
        {"kelvara://otherhost/index.html", false, false, NavigationVerdict::Refuse},
        {"file:///etc/passwd", false, false, NavigationVerdict::Refuse},
        {"data:text/html,<script>1</script>", false, false, NavigationVerdict::Refuse},
        {"javascript:alert(1)", false, false, NavigationVerdict::Refuse},
        {"kelvaratime://focus/start", false, false, NavigationVerdict::Refuse},
        {"about:blank", true, false, NavigationVerdict::OpenInBrowser},  // the opener's grant refuses it later
        {"https://dash.kelvara.test/", true, false, NavigationVerdict::OpenInBrowser},
        {"https://dash.kelvara.test/", false, true, NavigationVerdict::OpenInBrowser},
        {"kelvara://localhost/index.html", true, false, NavigationVerdict::Refuse},
        {"kelvara://localhost/index.html", false, true, NavigationVerdict::Refuse},
    };
    for (const auto& c : cases) {
        // Several rows share one URI and differ in a flag only, so a failure prints both flags
        // beside it.
        EXPECT_EQ(decide_navigation(page, {c.uri, c.new_window, c.modified}), c.verdict)
            << c.uri << " new window " << c.new_window << " modified " << c.modified;
    }
    // A development build's page is the development server's.
    EXPECT_EQ(decide_navigation("http://localhost:1420", {"http://localhost:1420/src/main.tsx"}), NavigationVerdict::Load);
    // The port counts as part of the origin, so 1421 is as foreign to a page on 1420 as another
    // host would be.
    EXPECT_EQ(decide_navigation("http://localhost:1420", {"http://localhost:1421/"}), NavigationVerdict::Refuse);
}

TEST(PageServer, AnswersFromTheEmbeddedFilesWithThePolicyOnHtml) {
    const AppContext context = build_app_context(embedded_page_files());
    // Without embedded files even "/" could not be answered, so such a build skips the test
    // instead of failing it.
    if (context.page_files.files.empty()) GTEST_SKIP() << "built without the page";
    // Returns the first header of exactly this name, and nullopt when there is none. The check on
    // the policy header below depends on telling a missing header from an empty one.
    auto header = [](const PageResponse& r, const std::string& name) -> std::optional<std::string> {
        for (const auto& [n, v] : r.headers)
            if (n == name) return v;
        return std::nullopt;
    };
    for (const char* path : {"/", "/index.html"}) {
        const PageResponse html = page_response(context, "GET", path);
        EXPECT_EQ(html.status, 200);
        EXPECT_EQ(html.mime_type, "text/html");
        EXPECT_EQ(header(html, "Content-Type"), "text/html");
        // The expected policy is that of /index.html for both paths, because "/" is answered with
        // the same document.
        EXPECT_EQ(header(html, "Content-Security-Policy"), html_security_policy(context, "/index.html"));
        EXPECT_NE(html.body.find("<div id=\"root\">"), std::string::npos);
    }
    for (const PageFile& file : context.page_files.files) {
        const PageResponse r = page_response(context, "GET", file.path);
        EXPECT_EQ(r.status, 200) << file.path;
        // Comparing the length with the recorded size catches a body that was cut short or is
        // still in some stored form.
        EXPECT_EQ(r.body.size(), file.size) << file.path;
        EXPECT_EQ(header(r, "Content-Type"), std::string(file.mime_type)) << file.path;
        EXPECT_EQ(header(r, "X-Content-Type-Options"), "nosniff");
        // The policy header must be there for HTML and absent for the rest, so this compares
        // presence with the type in both directions.
        EXPECT_EQ(header(r, "Content-Security-Policy").has_value(), file.mime_type == "text/html") << file.path;
    }
    EXPECT_EQ(page_response(context, "HEAD", "/index.html").body, "");
    EXPECT_EQ(page_response(context, "HEAD", "/index.html").status, 200);
    EXPECT_EQ(page_response(context, "GET", "/missing.js").status, 404);
    // The path matches no embedded file, so it gets the same 404 as a misspelt name.
    EXPECT_EQ(page_response(context, "GET", "/../etc/passwd").status, 404);
    // The file exists, so the 405 can come only from the method.
    EXPECT_EQ(page_response(context, "POST", "/index.html").status, 405);
}

// Each text goes through parse_accelerator and then keybinder_keystring. Modifiers become
// bracketed names, and keys take the names X uses: Space turns into space, PageDown into Page_Down
// and Enter into Return. CmdOrCtrl ends up as Ctrl here.
TEST(KeyGrabber, KeybinderTexts) {
    const std::pair<const char*, const char*> cases[] = {
        {"CmdOrCtrl+Shift+F", "<Ctrl><Shift>F"},
        {"Alt+Space", "<Alt>space"},
        {"Super+F12", "<Super>F12"},
        {"Ctrl+Alt+PageDown", "<Ctrl><Alt>Page_Down"},
        {"Shift+Enter", "<Shift>Return"},
        {"Ctrl+9", "<Ctrl>9"},
    };
    for (const auto& [text, keystring] : cases) {
        auto accelerator = parse_accelerator(text);
        // The next line dereferences the accelerator, so a text that does not parse has to end the
        // test here.
        ASSERT_TRUE(accelerator) << text;
        EXPECT_EQ(keybinder_keystring(*accelerator).value_or("?"), keystring) << text;
    }
}

// desktop_environment returns only what is still to be set, so a variable the user has set, even
// to an empty value, must not appear in the result. The vectors compare element by element, which
// makes the order of the settings part of the expectation.
TEST(DesktopEnvironment, SetsWhatTheUserLeftUnset) {
    using Vars = std::map<std::string, std::string>;
    // no_device and first_node are the same variable with two values: the first is expected when
    // the list of render nodes is empty, the second when it is not.
    const EnvironmentSetting dmabuf_off{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}, no_gl{"GDK_GL", "disable"},
        no_device{"WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/null"}, first_node{"WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/dri/renderD128"},
        no_jit{"JSC_useJIT", "0"}, one_marker{"JSC_numberOfGCMarkers", "1"}, system_malloc{"Malloc", "1"},
        no_concurrent_gc{"JSC_useConcurrentGC", "0"}, sweep_at_once{"JSC_sweepSynchronously", "1"};
    const std::vector<std::string> nodes = {"/dev/dri/renderD128", "/dev/dri/renderD129"};
    struct Case {
        const char* what;
        Vars user;
        std::vector<std::string> nodes;
        std::vector<EnvironmentSetting> expected;
    };
    // The last row shows the rule at its limit: the user has set seven of the eight variables, so
    // only dmabuf_off remains. Malloc is left out there although the user's value equals the
    // program's own.
    const Case cases[] = {
        {"nothing set, no render node",
         {},
         {},
         {dmabuf_off, no_gl, no_device, no_jit, one_marker, no_concurrent_gc, sweep_at_once, system_malloc}},
        {"nothing set, render nodes",
         {},
         nodes,
         {dmabuf_off, no_gl, first_node, no_jit, one_marker, no_concurrent_gc, sweep_at_once, system_malloc}},
        // That renderer draws through OpenGL in this process.
        {"the user's DMA-BUF renderer",
         {{"WEBKIT_DISABLE_DMABUF_RENDERER", "0"}},
         nodes,
         {no_jit, one_marker, no_concurrent_gc, sweep_at_once, system_malloc}},
        {"the user's DMA-BUF renderer, empty",
         {{"WEBKIT_DISABLE_DMABUF_RENDERER", ""}},
         nodes,
         {no_jit, one_marker, no_concurrent_gc, sweep_at_once, system_malloc}},
        {"the renderer off by the user",
         {{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}},
         {},
         {no_gl, no_device, no_jit, one_marker, no_concurrent_gc, sweep_at_once, system_malloc}},
        {"the user's own values",
         {{"GDK_GL", "always"}, {"WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/dri/renderD129"}, {"JSC_useJIT", "1"},
          {"JSC_numberOfGCMarkers", "4"}, {"JSC_useConcurrentGC", "1"}, {"JSC_sweepSynchronously", "0"},
          {"Malloc", "1"}},
         nodes,
         {dmabuf_off}},
    };
    for (const auto& c : cases) {
        // Stands in for the process environment. An unset name gives nullopt and a name set to
        // nothing gives an empty string; the row with the empty DMA-BUF value tests that
        // difference.
        const auto current = [&c](const char* name) -> std::optional<std::string> {
            auto it = c.user.find(name);
            return it == c.user.end() ? std::nullopt : std::optional<std::string>(it->second);
        };
        const auto settings = desktop_environment(current, c.nodes);
        std::string shown;
        // Spells the result out as name=value pairs, so that a failing row can be read.
        for (const auto& s : settings) shown += " " + s.name + "=" + s.value;
        EXPECT_EQ(settings, c.expected) << c.what << ":" << shown;
    }
}

TEST(DesktopEnvironment, RenderNodesLowestFirst) {
    ShellEnv env;
    const auto dri = env.home() / "dri";
    std::filesystem::create_directories(dri);
    // Only renderD followed by a usable number counts. card0 has another prefix, renderD has no
    // number, renderDx1 has a letter in its place, and 99999999999999 does not fit a 32-bit
    // integer. 129 is written before 128, so the expected order is not the order of creation.
    for (const char* name : {"renderD129", "card0", "renderD128", "renderD", "renderDx1", "renderD99999999999999"})
        std::ofstream(dri / name).put('\n');
    EXPECT_EQ(render_nodes(dri), (std::vector<std::string>{(dri / "renderD128").string(), (dri / "renderD129").string()}));
    // A folder that does not exist gives an empty list, not an exception.
    EXPECT_TRUE(render_nodes(env.home() / "none").empty());
}

TEST(OwnEnvironment, ProgramsOpenedForTheUserGetTheUsersEnvironment) {
    // The two variables cover both cases: one the user had set, which must come back with the old
    // value, and one the user never had, which must be missing for started programs.
    setenv("KELVARA_TEST_USERS_VALUE", "users", 1);
    unsetenv("KELVARA_TEST_NEW_VALUE");
    set_own_environment_variable("KELVARA_TEST_USERS_VALUE", "ours");
    set_own_environment_variable("KELVARA_TEST_NEW_VALUE", "ours");
    // The second change must not take the first "ours" for the user's value. What has to be
    // remembered is the state before the first change, here that the variable was unset.
    set_own_environment_variable("KELVARA_TEST_NEW_VALUE", "ours again");
    EXPECT_STREQ(std::getenv("KELVARA_TEST_USERS_VALUE"), "ours");
    EXPECT_STREQ(std::getenv("KELVARA_TEST_NEW_VALUE"), "ours again");
    const auto started = environment_for_started_programs();
    // A count of one also shows that the user's entry is not listed twice.
    EXPECT_EQ(std::count(started.begin(), started.end(), "KELVARA_TEST_USERS_VALUE=users"), 1);
    EXPECT_EQ(std::count_if(started.begin(), started.end(),
                            [](const std::string& e) { return e.starts_with("KELVARA_TEST_NEW_VALUE="); }),
              0);

    // The opener's program (in place of xdg-open) writes the environment it got.
    ShellEnv env;
    const auto program = env.home() / "show-env";
    // The script writes to a temporary name and renames it when env is done, so the .out file
    // appears only once it is complete. The stream is a temporary that closes at the end of this
    // statement, so the script is fully written before it is started.
    std::ofstream(program) << "#!/bin/sh\nenv > \"$0.tmp\" && mv \"$0.tmp\" \"$0.out\"\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    XdgOpener opener(program.string());
    ASSERT_TRUE(opener.open_url("https://example.com/"));
    const auto out = program.string() + ".out";
    // The script runs as a process of its own, so its output is waited for, not expected at once.
    ASSERT_TRUE(testing::eventually([&out] { return std::filesystem::exists(out); }));
    const std::string seen = testing::read_file(out);
    EXPECT_NE(seen.find("KELVARA_TEST_USERS_VALUE=users\n"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("KELVARA_TEST_NEW_VALUE="), std::string::npos) << seen;
}

TEST(DesktopEntry, ExecLinesQuoteWhatTheFormatReserves) {
    EXPECT_EQ(desktop_exec_value({"/usr/bin/kelvara-time", "--autostart"}).value_or("?"), "/usr/bin/kelvara-time --autostart");
    // The space forces quotes around the path. The field code stays outside them and keeps its
    // single percent sign, unlike a percent sign within an argument.
    EXPECT_EQ(desktop_exec_value({"/opt/Kelvara Time/kelvara-time"}, "%u").value_or("?"), "\"/opt/Kelvara Time/kelvara-time\" %u");
    // Inside quotes: \" \` \$ \\, then the key file's own escape doubles each backslash.
    EXPECT_EQ(desktop_exec_value({"/a\"b`c$d\\e"}).value_or("?"), "\"/a\\\\\"b\\\\`c\\\\$d\\\\\\\\e\"");
    // A single percent sign would begin a field code, so a literal one is doubled.
    EXPECT_EQ(desktop_exec_value({"/100%/x"}).value_or("?"), "/100%%/x");
    // A line break would end the key's line in the file, so there is no value for such an
    // argument; nor is there one for an empty list, which names no program.
    EXPECT_FALSE(desktop_exec_value({"/bad\nline"}));
    EXPECT_FALSE(desktop_exec_value({}));
}

TEST(UrlHandler, ClaimsTheSchemeAndKeepsOtherAssociations) {
    ShellEnv env;
    // Both folders are placed below the test's home, so registering never touches the associations
    // of the user who runs the tests.
    env.set("XDG_DATA_HOME", (env.home() / "data").string());
    env.set("XDG_CONFIG_HOME", (env.home() / "config").string());
    std::filesystem::create_directories(env.home() / "config");
    {
        // The enclosing block closes the stream, so the list is on disk before
        // register_url_handler reads it.
        std::ofstream list(env.home() / "config/mimeapps.list");
        list << "# mine\n[Default Applications]\ntext/html=firefox.desktop\n";
    }
    UrlHandlerEntry entry{"Kelvara Time", "kelvara-time.desktop", {"kelvaratime"}, "/opt/kelvara/kelvara-time"};
    ASSERT_TRUE(register_url_handler(entry, env.lookup()));
    const std::string desktop = testing::read_file(env.home() / "data/applications/kelvara-time.desktop");
    EXPECT_NE(desktop.find("Exec=/opt/kelvara/kelvara-time %u\n"), std::string::npos) << desktop;
    EXPECT_NE(desktop.find("MimeType=x-scheme-handler/kelvaratime;\n"), std::string::npos) << desktop;
    const std::string list = testing::read_file(env.home() / "config/mimeapps.list");
    // The comment and the foreign association must survive, so the new line has to be merged into
    // the existing file instead of replacing it.
    EXPECT_NE(list.find("# mine"), std::string::npos) << list;
    EXPECT_NE(list.find("text/html=firefox.desktop"), std::string::npos) << list;
    EXPECT_NE(list.find("x-scheme-handler/kelvaratime=kelvara-time.desktop"), std::string::npos) << list;
    // Again: nothing changes.
    const auto before = std::filesystem::last_write_time(env.home() / "config/mimeapps.list");
    ASSERT_TRUE(register_url_handler(entry, env.lookup()));
    // Comparing the text would not notice a rewrite with equal content; the modification time
    // does.
    EXPECT_EQ(std::filesystem::last_write_time(env.home() / "config/mimeapps.list"), before);
}

// A back end named in KELVARA_SHELL wins, an unknown name is an error, and without a name the
// presence of DISPLAY decides.
TEST(AppBuilderChoice, TheDesktopBackEndWhenLinkedAndAsked) {
    auto env_with = [](std::optional<std::string> shell, std::optional<std::string> display) {
        // The returned lookup outlives this call, so it holds copies of both values.
        return [shell, display](const char* name) -> std::optional<std::string> {
            if (std::string_view(name) == "KELVARA_SHELL") return shell;
            if (std::string_view(name) == "DISPLAY") return display;
            return std::nullopt;
        };
    };
    // Gives nullopt when there was no builder, true when the built application is a GtkShellApp,
    // and false otherwise, which includes a build that failed.
    auto is_gtk = [](Result<std::unique_ptr<AppBuilder>> builder, const EnvLookup& env) {
        if (!builder) return std::optional<bool>();
        ShellEnv shell_env;
        (*builder)->args({"kelvara-time"}).handle_exit_signals(false);
        // The choice shows in the built application's type; building the
        // desktop one opens the display, so only where one exists.
        auto base = shell_env.lookup();
        (*builder)->env([base, env](const char* name) {
            // The values under test come first; names they leave unset are looked up in the
            // ShellEnv.
            auto own = env(name);
            return own ? own : base(name);
        });
        auto built = (*builder)->build(testing::test_context());
        if (!built) return std::optional<bool>(false);
        return std::optional<bool>(dynamic_cast<GtkShellApp*>(built->app.get()) != nullptr);
    };
    // DISPLAY is set on purpose, to show that the named back end outweighs it.
    const auto headless_env = env_with("headless", ":0");
    EXPECT_EQ(is_gtk(make_app_builder(headless_env), headless_env), false);
    const auto no_display = env_with(std::nullopt, std::nullopt);
    EXPECT_EQ(is_gtk(make_app_builder(no_display), no_display), false);
    auto bad = make_app_builder(env_with("qt", std::nullopt));
    ASSERT_FALSE(bad);
    // The checks that need a display come last, so those above still run on a machine without one.
    if (!testing::have_display()) GTEST_SKIP() << "the desktop back end needs a display";
    const std::string display = std::getenv("DISPLAY");
    const auto asked = env_with("gtk", display);
    EXPECT_EQ(is_gtk(make_app_builder(asked), asked), true);
    const auto with_display = env_with(std::nullopt, display);
    EXPECT_EQ(is_gtk(make_app_builder(with_display), with_display), true);
}

}  // namespace
}  // namespace kelvara

namespace kelvara {
namespace {

// The text dunst puts on screen for the notice titled `title`: its message
// (the summary and the body in its format, as markup) read as the service's
// renderer reads it. Empty until the notice reached the history.
std::string dunst_shown_text(const std::string& title) {
    // Shown notifications move to the history once closed; close them.
    testing::shell("dunstctl close-all 2>/dev/null");
    // With exceptions turned off, empty or broken output becomes a discarded value, which is not
    // an object. The function then returns an empty string and the caller's polling tries again.
    const auto history = nlohmann::json::parse(testing::shell("dunstctl history 2>/dev/null"), nullptr, false);
    if (!history.is_object() || !history["data"].is_array() || history["data"].empty()) return "";
    for (const auto& notice : history["data"][0]) {
        // A notice without this path yields the empty default and is passed over.
        if (notice.value(nlohmann::json::json_pointer("/summary/data"), std::string()) != title) continue;
        const std::string message = notice.value(nlohmann::json::json_pointer("/message/data"), std::string());
        char* text = nullptr;
        GError* error = nullptr;
        // On success the text belongs to the caller and is freed with g_free; on failure the error
        // is, and its message is copied before it is freed.
        if (!pango_parse_markup(message.c_str(), -1, 0, nullptr, &text, nullptr, &error)) {
            const std::string why = error ? error->message : "?";
            if (error) g_error_free(error);
            // This text is not empty, so the polling ends at once and the failed comparison shows
            // the reason instead of a timeout.
            return "(not markup: " + why + ") " + message;
        }
        std::string shown = text;
        g_free(text);
        return shown;
    }
    return "";
}

// What reaches the screen is the title and the body as they were given, even
// when they hold markup, entities or a link from the server.
TEST(Libnotify, ShowsTitleAndBodyAsTheyStand) {
    if (!testing::have_display() || testing::shell("command -v dunst").empty())
        GTEST_SKIP() << "needs a display and dunst (a notification service) on the session bus";
    LibnotifyNotifier notifier("Kelvara Time");
    // dunst starts on the first call (D-Bus activation).
    ASSERT_TRUE(notifier.available());
    // The last two bodies show whether escaping happens exactly once. The literal &amp; in the
    // fourth must travel as &amp;amp; to be read back as &amp; while unescaped it would appear as
    // a bare ampersand.
    const std::string bodies[] = {
        "25 min, 0 distractions",
        "1 minute is up — end it when you're ready.",
        "<b>K</b> & <i>co</i> ≥ 2h this week is at 1h 30m.",
        R"(<a href="https://x.example/">R&amp;D</a> <img src="/etc/passwd"/> ≤ 40 today — done at 38.)",
    };
    int n = 0;
    for (const std::string& body : bodies) {
        // The process id and the counter make each title unique, so an older notice in the history
        // cannot be taken for this one. The brackets and the ampersand put the title through the
        // same escaping test as the body.
        const std::string title = "Goal hit <" + std::to_string(getpid()) + "> & " + std::to_string(++n);
        ASSERT_TRUE(notifier.show(title, body)) << body;
        std::string shown;
        // The assignment inside the condition keeps the last text read, which the checks below
        // then examine.
        EXPECT_TRUE(testing::eventually([&] { return !(shown = dunst_shown_text(title)).empty(); })) << title;
        EXPECT_NE(shown.find(title + "\n"), std::string::npos) << shown;
        // The body must be the very end of the text, so anything added after it fails as well as
        // anything changed in it.
        EXPECT_TRUE(shown.ends_with("\n" + body)) << shown;
    }
}

}  // namespace
}  // namespace kelvara
