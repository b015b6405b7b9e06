// The OS-facts and process extensions as the page calls them through the
// shell's dispatch (with the real window permissions), and the program file a
// restart executes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "config/app_config.h"
#include "platform/host_facts.h"
#include "shell/headless/headless_app.h"
#include "shell/os_facts.h"
#include "shell/process_end.h"
#include "shell/process_extension.h"
#include "support/temp_dir.h"

namespace kelvara {
namespace {

using json = nlohmann::json;

// A computer described by its environment and its files; the environment may
// change between calls.
struct FakeHost {
    std::mutex mutex;
    std::map<std::string, std::string> env;
    std::map<std::string, std::string> files;

    void set_env(std::map<std::string, std::string> values) {
        std::lock_guard lock(mutex);
        env = std::move(values);
    }

    static HostSources sources(const std::shared_ptr<FakeHost>& host) {
        auto lookup = [host](const std::map<std::string, std::string>& map, const std::string& key) {
            std::lock_guard lock(host->mutex);
            auto it = map.find(key);
            return it == map.end() ? std::nullopt : std::optional<std::string>(it->second);
        };
        return HostSources{
            [host, lookup](const std::string& name) { return lookup(host->env, name); },
            [host, lookup](const std::filesystem::path& path) { return lookup(host->files, path.string()); },
            [](const std::string&) { return false; },
            [] { return std::optional<std::string>(); },
        };
    }
};

// The application's loop runs on the test's thread while `script` calls the
// page's commands from a helper thread, each waiting for its reply.
class Session {
public:
    explicit Session(std::vector<std::shared_ptr<Extension>> extensions, RunEventHook hook = nullptr)
        : hook_(std::move(hook)) {
        HeadlessOptions options;
        options.bridge = false;
        AppBuilder builder([options](AppParts parts) { return build_headless_app(std::move(parts), options); });
        builder.env([](const char*) { return std::optional<std::string>(); })
            .args({"kelvara-time", "--autostart"})
            .handle_exit_signals(false);
        for (auto& extension : extensions) builder.add_extension(std::move(extension));
        auto built = builder.build(build_app_context(PageFiles{}));
        if (!built) ADD_FAILURE() << built.error();
        else app_ = std::move(built->app);
    }
    App& app() { return *app_; }
    explicit operator bool() const { return app_ != nullptr; }

    // The loop's exit status. The script ends the loop itself unless it asks
    // the program to end.
    int run(const std::function<void()>& script, bool script_ends_the_loop = false) {
        std::thread helper([&] {
            script();
            if (!script_ends_the_loop) app_->request_exit(0);
        });
        const int status = app_->run(hook_);
        helper.join();
        return status;
    }

    // {"ok": value} or {"error": text}
    json call(const std::string& command, json args = json::object()) {
        auto promise = std::make_shared<std::promise<CommandResult>>();
        auto future = promise->get_future();
        dynamic_cast<HeadlessApp&>(*app_).invoke(command, std::move(args),
                                                 [promise](CommandResult r) { promise->set_value(std::move(r)); });
        if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return {{"error", "no reply"}};
        const CommandResult r = future.get();
        return r.ok ? json{{"ok", json::parse(r.json)}} : json{{"error", json::parse(r.json)}};
    }

private:
    RunEventHook hook_;
    std::unique_ptr<App> app_;
};

json refused(const std::string& command) { return {{"error", command + " is not allowed for the window main"}}; }

TEST(OsFacts, AnswersEachGrantedFactAndRefusesTheHostName) {
    auto host = std::make_shared<FakeHost>();
    host->env = {{"LANG", "de_DE.UTF-8"}, {"HOSTNAME", "desk-7"}};
    host->files = {{"/etc/os-release", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"}};
    Session s({std::make_shared<OsFactsExtension>(FakeHost::sources(host))});
    ASSERT_TRUE(s);
    const std::pair<std::string, json> table[] = {
        {"plugin:os|arch", {{"ok", std::string(build_arch())}}},
        {"plugin:os|exe_extension", {{"ok", ""}}},
        {"plugin:os|family", {{"ok", "unix"}}},
        {"plugin:os|locale", {{"ok", "de-DE"}}},
        {"plugin:os|os_type", {{"ok", "linux"}}},
        {"plugin:os|platform", {{"ok", "linux"}}},
        {"plugin:os|version", {{"ok", "12"}}},
        // It exists, but the page may not learn the computer's name this way.
        {"plugin:os|hostname", refused("plugin:os|hostname")},
        {"plugin:os|no_such_fact", refused("plugin:os|no_such_fact")},
    };
    s.run([&] {
        for (const auto& [command, expected] : table) EXPECT_EQ(s.call(command), expected) << command;
    });
}

TEST(OsFacts, OnThisComputerTheVersionIsTheHostFactsVersion) {
    Session s({std::make_shared<OsFactsExtension>()});
    ASSERT_TRUE(s);
    s.run([&] {
        EXPECT_EQ(s.call("plugin:os|version"), json({{"ok", os_version(system_host_sources())}}));
        const json arch = s.call("plugin:os|arch");
        EXPECT_TRUE(arch.at("ok").is_string() && arch.at("ok") != "unknown") << arch;
    });
}

TEST(OsFacts, LocaleFollowsTheCLibrarysChoiceOfVariable) {
    auto host = std::make_shared<FakeHost>();
    Session s({std::make_shared<OsFactsExtension>(FakeHost::sources(host))});
    ASSERT_TRUE(s);
    const std::pair<std::map<std::string, std::string>, json> table[] = {
        {{{"LANG", "en_US.UTF-8"}}, "en-US"},
        {{{"LANG", "pt_BR"}}, "pt-BR"},
        {{{"LANG", "es_419.UTF-8"}}, "es-419"},
        {{{"LANG", "fr"}}, "fr"},
        {{{"LANG", "ast_ES.UTF-8"}}, "ast-ES"},
        // glibc's script modifiers become the tag's script; others are dropped.
        {{{"LANG", "sr_RS.UTF-8@latin"}}, "sr-Latn-RS"},
        {{{"LANG", "uz_UZ@cyrillic"}}, "uz-Cyrl-UZ"},
        {{{"LANG", "de_DE@euro"}}, "de-DE"},
        // LC_ALL over LC_MESSAGES over LANG; an empty variable counts as unset.
        {{{"LC_ALL", "fi_FI.UTF-8"}, {"LC_MESSAGES", "sv_SE.UTF-8"}, {"LANG", "en_GB.UTF-8"}}, "fi-FI"},
        {{{"LC_ALL", ""}, {"LC_MESSAGES", "sv_SE.UTF-8"}, {"LANG", "en_GB.UTF-8"}}, "sv-SE"},
        {{{"LC_ALL", "C"}, {"LANG", "en_GB.UTF-8"}}, nullptr},
        // No language at all.
        {{{"LANG", "C.UTF-8"}}, nullptr},
        {{{"LANG", "POSIX"}}, nullptr},
        {{}, nullptr},
        {{{"LANG", "en US"}}, nullptr},
        {{{"LANG", "english_with_too_many_parts"}}, nullptr},
        {{{"LANG", "\xC3\xA9t\xC3\xA9"}}, nullptr},
    };
    s.run([&] {
        for (const auto& [env, expected] : table) {
            host->set_env(env);
            EXPECT_EQ(s.call("plugin:os|locale"), json({{"ok", expected}})) << json(env);
        }
    });
}

TEST(ProcessCommands, RestartEndsTheLoopNormallyAndAsksForTheRestart) {
    int exit_events = 0;
    bool restart_seen_by_hook = false;
    Session s({std::make_shared<ProcessExtension>()}, [&](App& app, const RunEvent& event) {
        if (event.kind != RunEvent::Kind::Exit) return;
        ++exit_events;
        restart_seen_by_hook = app.restart_requested();
    });
    ASSERT_TRUE(s);
    const int status = s.run(
        [&] {
            // Exit is not the page's to call: quitting has its own command.
            EXPECT_EQ(s.call("plugin:process|exit", {{"code", 3}}), refused("plugin:process|exit"));
            EXPECT_FALSE(s.app().restart_requested());
            EXPECT_EQ(s.call("plugin:process|restart"), json({{"ok", nullptr}}));
        },
        /*script_ends_the_loop=*/true);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(s.app().restart_requested());
    // The exit hook ran once, as for any other end, so the open block is written.
    EXPECT_EQ(exit_events, 1);
    EXPECT_TRUE(restart_seen_by_hook);
    // The restart starts the program alone: no "--autostart", no link again.
    EXPECT_EQ(restart_arguments(s.app().args()), std::vector<std::string>{"kelvara-time"});
}

TEST(ProcessCommands, ARestartStartsTheFileNowAtTheProgramsPath) {
    testing::TempDir dir;
    const auto program = dir.path() / "kelvara-time";
    const auto plain = dir.path() / "notes.txt";
    std::ofstream(program) << "#!/bin/sh\n";
    std::ofstream(plain) << "text\n";
    chmod(program.c_str(), 0755);
    chmod(plain.c_str(), 0644);
    struct Case {
        std::optional<std::string> link;
        std::string expected;
    };
    const Case cases[] = {
        {program.string(), program.string()},
        // An update put a new file where the running one was.
        {program.string() + " (deleted)", program.string()},
        // Nothing there to start (removed, or not a program): the running file itself.
        {(dir.path() / "gone").string() + " (deleted)", "/proc/self/exe"},
        {plain.string(), "/proc/self/exe"},
        {"kelvara-time", "/proc/self/exe"},
        {std::nullopt, "/proc/self/exe"},
    };
    for (const auto& c : cases) EXPECT_EQ(restart_program_file(c.link), c.expected) << c.link.value_or("(none)");
}

}  // namespace
}  // namespace kelvara
