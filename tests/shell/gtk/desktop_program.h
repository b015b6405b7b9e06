#pragma once
// The whole program on the desktop back end inside the test's process, as
// `run` assembles it (build_desktop_program), driven through its page in the
// web view: the start-up every desktop test shares, the page's tabs, forms
// and buttons as a user reaches them, the test sync server on the build's
// compiled-in origin, and screenshots of the window under build/e2e-shots/.
//
// Include this header last: GDK's X11 macros must not meet GoogleTest's
// headers.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/entry.h"
#include "db/secret_store.h"
#include "shell/gtk/gtk_harness.h"
#include "platform/credential_store.h"
#include "shell/shell_test_env.h"
#include "testing/sync_server_process.h"

#include <gdk/gdkx.h>

namespace kelvara::testing {

// Why this session cannot show the program's window, or nothing when it can.
inline std::optional<std::string> no_desktop_session() {
    if (!have_display() || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
        return "needs a desktop session (run under scripts/with-session)";
    if (shell("command -v import").empty()) return "ImageMagick's import is missing";
    return std::nullopt;
}

// The session's keyring, with the entries of one test's program filed apart
// from every other program's: the tests side by side share the session's
// keyring, and one that signs in would otherwise leave its sign-in and
// device to the programs of the tests after it.
class KeyringEntriesApart : public CredentialStore {
public:
    explicit KeyringEntriesApart(const PrivateHome& env)
        : keyring_(make_system_credential_store()), suffix_("." + env.dir().filename().string()) {}
    Result<std::string> read(const CredentialEntry& entry) override { return keyring_->read(apart(entry)); }
    Result<void> write(const CredentialEntry& entry, std::string_view secret) override {
        return keyring_->write(apart(entry), secret);
    }
    Result<bool> erase(const CredentialEntry& entry) override { return keyring_->erase(apart(entry)); }
    Result<void> check_open() override { return keyring_->check_open(); }
    Result<void> request_unlock() override { return keyring_->request_unlock(); }
    void close() override { keyring_->close(); }

    // Removes what the program filed.
    void clear() {
        for (const std::string_view key : {kTitleKeySecret, kDeviceIdSecret, kSyncTokenSecret})
            (void)erase({std::string(kSecretService), std::string(key), ""});
    }

private:
    CredentialEntry apart(CredentialEntry entry) const {
        entry.service += suffix_;
        entry.target = entry.user + "." + entry.service;
        return entry;
    }

    std::shared_ptr<CredentialStore> keyring_;
    std::string suffix_;
};

// Runs the whole program in the private folders of `env` and calls `script`
// once its page shows the root with its four tabs, past the first-run screen
// (as after its continue button). The program ends when the script returns.
inline void run_desktop_program(const PrivateHome& env, const std::function<void(Driver&)>& script) {
    DisplayInputLock input;  // the program grabs Ctrl+Shift+F
    auto keyring = std::make_shared<KeyringEntriesApart>(env);
    struct Clear {
        std::shared_ptr<KeyringEntriesApart> keyring;
        ~Clear() { keyring->clear(); }
    } clear_at_end{keyring};
    SetupDeps deps;
    deps.credential_store = [keyring] { return keyring; };
    auto app = build_desktop_program(env, std::move(deps));
    ASSERT_TRUE(app) << app.error();
    run_app(
        **app,
        [&](Driver& d) {
            ASSERT_TRUE(d.wait_for_page()) << env.log();
            ASSERT_TRUE(skip_first_run(d));
            // The reloaded document, not the first-run screen before it.
            ASSERT_EQ(d.js_until("return document.querySelectorAll('.panel__tabs .tab').length;", "4"), "4")
                << env.log();
            script(d);
        },
        on_run_event);
}

// Page script that clicks the tab labelled `label` and answers whether it is
// the active one now; run it with js_until.
inline std::string open_tab(const std::string& label) {
    return "const tab = [...document.querySelectorAll('.panel__tabs .tab')].find((t) => t.textContent === '" +
           label + "'); tab?.click(); return tab?.classList.contains('tab--active') ?? false;";
}

// Page script that answers the active tab's label.
inline constexpr const char* kActiveTab =
    "return document.querySelector('.panel__tabs .tab--active')?.textContent ?? null;";

// Page script that types `value` into a React-controlled input the way a key
// press would reach it.
inline std::string fill(const std::string& selector, const std::string& value) {
    return "const input = document.querySelector('" + selector + "');"
           "const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;"
           "setter.call(input, '" + value + "');"
           "input.dispatchEvent(new Event('input', { bubbles: true })); return true;";
}

// Page script that clicks the enabled button labelled `text` and answers
// whether there was one.
inline std::string click_button(const std::string& text) {
    return "const b = [...document.querySelectorAll('button')].find((x) => x.textContent.trim() === '" + text +
           "'); if (!b || b.disabled) return false; b.click(); return true;";
}

// The one account of the test sync server that the desktop tests sign in with.
inline constexpr const char* kAccountEmail = "ann@example.org";
inline constexpr const char* kAccountPassword = "correct horse";

// The test sync server on the port of the origin compiled into the build,
// with the account above. The tests of one network namespace take the port
// in turns; when something else holds it (outside scripts/with-netns it may),
// there is no server and why() says so.
class AccountServer {
public:
    AccountServer() : turn_("kelvara-compiled-server-port-" + shell("readlink /proc/self/ns/net")) {
        const std::string origin = KELVARA_SERVER_ORIGIN;
        const auto colon = origin.rfind(':');
        const int port = colon == std::string::npos ? 0 : std::stoi(origin.substr(colon + 1));
        try {
            server_ = std::make_unique<SyncServerProcess>(sync_server_script(), port);
        } catch (const std::exception& e) {
            why_ = std::string("the build's server port is taken (run under scripts/with-netns): ") + e.what();
            return;
        }
        server_->seed_user({{"email", kAccountEmail}, {"password", kAccountPassword}, {"name", "Ann Lee"}});
    }
    explicit operator bool() const { return server_ != nullptr; }
    SyncServerProcess* operator->() const { return server_.get(); }
    const std::string& why() const { return why_; }

private:
    FileLock turn_;
    std::unique_ptr<SyncServerProcess> server_;
    std::string why_;
};

// Signs in with the account from the Settings screen and waits until the
// device is registered.
inline void sign_in(Driver& d) {
    ASSERT_EQ(d.js_until(open_tab("Settings"), "true"), "true");
    ASSERT_EQ(d.js_until("return document.querySelector('input[type=email]') !== null;", "true"), "true");
    for (const auto& [selector, value] :
         {std::pair{"input[type=email]", kAccountEmail}, std::pair{"input[type=password]", kAccountPassword}}) {
        const auto typed = d.js(fill(selector, value));
        ASSERT_TRUE(typed) << typed.error();
    }
    EXPECT_EQ(d.js_until(click_button("Sign in"), "true"), "true");
    ASSERT_EQ(d.js_until("return document.querySelector('.msg--ok')?.textContent.startsWith("
                         "'Signed in. This device is registered as') ?? false;",
                         "true"),
              "true");
}

// Page scripts for the Settings screen: whether its "Sync now" button can be
// clicked (no sync or registration is running), and whether the message
// line tells the end of a sync run.
inline constexpr const char* kSyncNowReady =
    "return [...document.querySelectorAll('button')].some((b) => b.textContent === 'Sync now' && !b.disabled);";
inline constexpr const char* kSyncedMessage =
    "const t = document.querySelector('.msg--ok')?.textContent ?? '';"
    "return t.startsWith('Synced') || t.startsWith('Nothing to sync.');";

inline unsigned long window_xid(Driver& d) {
    return d.on_main([&d] {
        auto window = d.app().main_window();
        GdkWindow* gdk = window ? gtk_widget_get_window(GTK_WIDGET(window->gtk_window())) : nullptr;
        return gdk ? GDK_WINDOW_XID(gdk) : 0ul;
    });
}

// Saves the window's picture as build/e2e-shots/`name`.png once it is drawn
// (two captures in a row are the same), prints its path with `what`, and
// answers the picture's signature.
inline std::string save_screenshot(Driver& d, const std::string& name, const std::string& what) {
    const unsigned long xid = window_xid(d);
    EXPECT_NE(xid, 0u);
    const std::filesystem::path file =
        std::filesystem::path(KELVARA_SOURCE_DIR) / "build" / "e2e-shots" / (name + ".png");
    std::filesystem::create_directories(file.parent_path());
    std::string previous, signature;
    int rc = -1;
    EXPECT_TRUE(eventually([&] {
        shell("import -window " + std::to_string(xid) + " '" + file.string() + "'", &rc);
        previous = signature;
        signature = shell("identify -format '%#' '" + file.string() + "' 2>/dev/null");
        return rc == 0 && !signature.empty() && signature == previous;
    })) << "import: " << rc;
    std::printf("screenshot of %s: %s\n", what.c_str(), file.c_str());
    return signature;
}

}  // namespace kelvara::testing
