/*
 * Takes the headless back end through start, work and end: a builder made on a ShellEnv gives a
 * build result, and its app is run with a hook that sees Ready and Exit. Work is queued with post,
 * or prepared in setup, before run is entered, because run returns only when the program ends.
 * What happened is collected in locals captured by reference and compared after run has returned.
 * Extensions come up during build and go down after the exit hook, and several tests depend on
 * that order. The last test covers the choice of a builder and of a bridge port from environment
 * variables.
 */
#include "shell/headless/headless_app.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <thread>

#include "shell/deep_links/deep_links.h"
#include "shell/global_shortcut/global_shortcut.h"
#include "shell/shell_test_env.h"
#include "shell/single_instance/single_instance_extension.h"

namespace kelvara {
namespace {

using testing::headless;
using testing::headless_builder;
using testing::ShellEnv;
using testing::test_context;

// Ready is reported first, then the setup hook runs, and only then are queued tasks taken, in the
// order they were posted. The task posted between build and run therefore comes ahead of the one
// posted by setup, although setup is written first.
TEST(HeadlessApp, StartUpOrderAndExitStatus) {
    ShellEnv env;
    std::vector<std::string> steps;
    auto built = headless_builder(env)
                     .setup([&](App& app) -> Result<void> {
                         auto window = app.get_window("main");
                         // The && keeps a null window from being dereferenced. A window that
                         // exists but is hidden would also be written down as missing, so the
                         // expected text proves both facts.
                         steps.push_back(std::string("setup, window ") + (window && *window->is_visible() ? "shown" : "missing"));
                         EXPECT_TRUE(app.on_main_thread());
                         // The task is queued rather than called on the spot. If it ran inside
                         // setup, its step would land before "posted before run".
                         app.post([&steps, &app] {
                             steps.push_back("posted in setup");
                             app.request_exit(7);
                             app.request_exit(9);  // the first status holds
                         });
                         return {};
                     })
                     .build(test_context());
    ASSERT_TRUE(built) << built.error();
    ASSERT_FALSE(built->ended_early);
    App& app = *built->app;
    // Accepted although the loop is not running yet; the task waits until run takes it up.
    app.post([&] { steps.push_back("posted before run"); });
    const int status = app.run([&](App& a, const RunEvent& e) {
        if (e.kind == RunEvent::Kind::Ready) steps.push_back(a.get_window("main") ? "ready, window" : "ready");
        if (e.kind == RunEvent::Kind::Exit) steps.push_back("exit " + std::to_string(e.exit_status));
    });
    EXPECT_EQ(status, 7);
    EXPECT_EQ(steps, (std::vector<std::string>{"ready, window", "setup, window shown", "posted before run",
                                               "posted in setup", "exit 7"}));
    EXPECT_FALSE(app.post([] {}));  // the loop has ended
}

// The setup hook runs within run, not within build. A failing hook therefore still leaves a
// successful build, and the error shows up as status 101 and a message on standard error.
TEST(HeadlessApp, SetupErrorEndsWithStatus101AndNoExitHook) {
    ShellEnv env;
    bool posted_ran = false;
    bool exit_hook_ran = false;
    auto built = headless_builder(env)
                     .setup([&](App& app) -> Result<void> {
                         // Posted before the error is returned, to show that a failed setup also
                         // drops work that was already queued.
                         app.post([&] { posted_ran = true; });
                         return unexpected("could not resolve the application data directory: HOME is not set");
                     })
                     .build(test_context());
    ASSERT_TRUE(built);
    ::testing::internal::CaptureStderr();
    const int status = built->app->run([&](App&, const RunEvent& e) {
        if (e.kind == RunEvent::Kind::Exit) exit_hook_ran = true;
    });
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 101);
    // The hook's own text is kept whole at the end, behind two prefixes that say which stage
    // failed.
    EXPECT_EQ(err,
              "Failed to setup app: error encountered during setup hook: could not resolve the application data "
              "directory: HOME is not set\n");
    EXPECT_FALSE(posted_ran);
    EXPECT_FALSE(exit_hook_ran);
}

// In contrast to a setup error, an exit requested by a successful setup is orderly: the Exit event
// is delivered and carries the requested status.
TEST(HeadlessApp, ExitRequestedDuringSetupSkipsTheLoopButRunsTheExitHook) {
    ShellEnv env;
    bool posted_ran = false;
    // Optional, so that a hook that never ran stays distinct from one that saw status 0.
    std::optional<int> exit_status;
    auto built = headless_builder(env)
                     .setup([&](App& app) -> Result<void> {
                         app.request_exit(0);  // as a print action at the first launch does
                         // Posted after the exit request and never run. In the first test the
                         // posted tasks do run, because there the request itself comes from a
                         // task.
                         app.post([&] { posted_ran = true; });
                         return {};
                     })
                     .build(test_context());
    ASSERT_TRUE(built);
    const int status = built->app->run([&](App&, const RunEvent& e) {
        if (e.kind == RunEvent::Kind::Exit) exit_status = e.exit_status;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(exit_status, 0);
    EXPECT_FALSE(posted_ran);
}

// One handler covers the ways a command can end: answered at once, answered twice, answered from
// another thread, left unanswered, ended by an exception, or not taken at all. In each case the
// caller must get a single result.
TEST(HeadlessApp, CommandsGetExactlyOneReply) {
    ShellEnv env;
    // Declared outside the handler because the handler starts the thread and the test joins it
    // after run. Destroying a std::thread that is still joinable would terminate the process.
    std::thread late_replier;
    auto built =
        headless_builder(env)
            .invoke_handler([&](App& app, CommandCall& call) {
                EXPECT_TRUE(app.on_main_thread());
                if (call.command == "ping") {
                    const auto* args = std::get_if<nlohmann::json>(&call.payload);
                    // args is null when the payload is not JSON, and -1 would show that. The call
                    // below passes {"n":3}, so the reply is {"pong":3}.
                    call.reply.resolve({{"pong", args ? args->value("n", 0) : -1}});
                    // The first reply has settled the call, so this one must not reach the caller;
                    // the callback's duplicate check would report it.
                    call.reply.reject("a second reply is refused");
                    return true;
                }
                // reject and resolve return a bool, which serves here as the handler's own answer
                // that the command was taken.
                if (call.command == "stop_timer") return call.reply.reject("NO_RUNNING_TIMER");
                if (call.command == "raw") {
                    const auto* raw = std::get_if<RawPayload>(&call.payload);
                    // Raw bytes arrive as their own payload type, not as JSON. Three bytes give
                    // the reply 3.
                    return call.reply.resolve(raw ? static_cast<int>(raw->bytes.size()) : -1);
                }
                if (call.command == "later") {
                    // Moving the reply into the thread keeps the call open after the handler has
                    // returned. That sets it apart from "forgotten", whose reply is still unused
                    // when the handler is done with it.
                    late_replier = std::thread([reply = std::move(call.reply)]() mutable { reply.resolve("done"); });
                    return true;
                }
                if (call.command == "forgotten") return true;  // taken but never answered
                // The exception does not leave the loop; its what() text becomes the error the
                // caller receives.
                if (call.command == "throws") throw std::runtime_error("body failed");
                // Returning false means the command was not taken, which the caller sees as "not
                // found".
                return false;
            })
            .build(test_context());
    ASSERT_TRUE(built);
    auto& app = headless(*built->app);

    // Guards results, because the reply to "later" is given on another thread while the loop may
    // be delivering others.
    std::mutex mutex;
    std::map<std::string, CommandResult> results;
    auto call = [&](std::string name, CommandPayload payload) {
        // name is captured by copy: the callback can run after this lambda has returned, when a
        // reference to its parameter would dangle.
        app.invoke(name, std::move(payload), [&, name](CommandResult r) {
            std::lock_guard lock(mutex);
            EXPECT_FALSE(results.count(name)) << "two replies for " << name;
            results[name] = std::move(r);
        });
    };
    call("ping", nlohmann::json{{"n", 3}});
    call("stop_timer", nlohmann::json::object());
    call("raw", RawPayload{{1, 2, 3}});
    call("later", nlohmann::json::object());
    call("forgotten", nlohmann::json::object());
    call("throws", nlohmann::json::object());
    // The handler knows no such name, so this call goes through every comparison to the final
    // return false.
    call("Quit_app", nlohmann::json::object());
    call("plugin:nobody|open", nlohmann::json::object());
    call("plugin:window|title", nlohmann::json::object());
    // The exit is requested from inside the loop, by a task posted after all the calls were made.
    app.post([&] { app.request_exit(0); });
    app.run(nullptr);
    // Once the thread is joined nothing else writes to results, so the checks below read it
    // without the lock.
    late_replier.join();

    // Pairs the success flag with the reply's JSON text, so string replies are compared with their
    // quotes. A call that was never answered would get a default entry from operator[] and fail
    // its comparison.
    auto json = [&](const std::string& name) { return std::make_pair(results[name].ok, results[name].json); };
    EXPECT_EQ(json("ping"), std::make_pair(true, std::string(R"({"pong":3})")));
    EXPECT_EQ(json("stop_timer"), std::make_pair(false, std::string(R"("NO_RUNNING_TIMER")")));
    EXPECT_EQ(json("raw"), std::make_pair(true, std::string("3")));
    EXPECT_EQ(json("later"), std::make_pair(true, std::string(R"("done")")));
    EXPECT_EQ(json("forgotten"), std::make_pair(false, std::string(R"("Command forgotten ended without a reply")")));
    EXPECT_EQ(json("throws"), std::make_pair(false, std::string(R"("body failed")")));
    EXPECT_EQ(json("Quit_app"), std::make_pair(false, std::string(R"("Command Quit_app not found")")));
    // Shell and extension commands run only when the window's permissions grant them.
    EXPECT_EQ(json("plugin:nobody|open"),
              std::make_pair(false, std::string(R"("plugin:nobody|open is not allowed for the window main")")));
    // This call gets the not-found answer instead of the permission refusal, so the two causes
    // stay distinguishable for the caller.
    EXPECT_EQ(json("plugin:window|title"), std::make_pair(false, std::string(R"("Command plugin:window|title not found")")));
}

// The first close request is held back and the window only hidden. The second goes through, the
// window is destroyed, and since none is left run returns 0 without a call to request_exit.
TEST(HeadlessApp, CloseRequestIsPreventableAndTheLastWindowClosedEndsTheProgram) {
    ShellEnv env;
    bool keep_running = true;  // as with a tray: hide instead of closing
    std::vector<std::string> events;
    auto built = headless_builder(env)
                     .on_window_event([&](App& app, Window& window, WindowEvent& event) {
                         events.push_back(window.label() +
                                          (event.kind == WindowEvent::Kind::CloseRequested ? " close requested" : " destroyed"));
                         // The kind is checked because this hook also receives the destroyed
                         // event, which comes once keep_running is false.
                         if (event.kind == WindowEvent::Kind::CloseRequested && keep_running) {
                             event.prevent_close();
                             (void)window.hide();
                             (void)app.emit("window://hidden-to-tray", "null");
                         }
                     })
                     .build(test_context());
    ASSERT_TRUE(built);
    auto& app = headless(*built->app);
    std::optional<int> exit_status;
    app.post([&] {
        app.request_close("main");
        // The nested post moves these checks to a later turn of the loop, behind anything the
        // first request_close has queued.
        app.post([&] {
            EXPECT_FALSE(app.main_window()->visible());
            EXPECT_TRUE(app.get_window("main"));
            // Changed between the two requests, so the same hook lets the second one pass.
            keep_running = false;
            app.request_close("main");
        });
    });
    const int status = app.run([&](App&, const RunEvent& e) {
        if (e.kind == RunEvent::Kind::Exit) exit_status = e.exit_status;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(exit_status, 0);
    // There is one destroyed event for two close requests, which shows that the prevented one left
    // the window alive.
    EXPECT_EQ(events, (std::vector<std::string>{"main close requested", "main close requested", "main destroyed"}));
    EXPECT_EQ(app.emitted(), (std::vector<EmittedEvent>{{"window://hidden-to-tray", "null"}}));
    // The headless app still hands out its window object after the close, so its state can be
    // examined, while get_window no longer finds it.
    EXPECT_TRUE(app.main_window()->closed());
    EXPECT_FALSE(app.get_window("main"));
    EXPECT_FALSE(app.main_window()->show());  // requests on a closed window fail
}

TEST(HeadlessApp, WindowRequestsAreRecorded) {
    ShellEnv env;
    auto built = headless_builder(env).build(test_context());
    ASSERT_TRUE(built);
    auto& app = headless(*built->app);
    app.post([&] {
        auto window = app.main_window();
        // Puts the window in the minimized state without an entry in calls, which lists the four
        // requests that follow and not this one.
        window->minimize();
        ASSERT_TRUE(window->hide());
        ASSERT_TRUE(window->show());
        EXPECT_TRUE(window->minimized());  // showing does not restore it
        ASSERT_TRUE(window->unminimize());
        ASSERT_TRUE(window->set_focus());
        EXPECT_TRUE(window->visible());
        EXPECT_FALSE(window->minimized());
        EXPECT_TRUE(window->focused());
        // The list is compared in order and as a whole, so an extra request made behind the scenes
        // would fail the test too.
        EXPECT_EQ(window->calls(), (std::vector<std::string>{"hide", "show", "unminimize", "set_focus"}));
        app.request_exit(0);
    });
    app.run(nullptr);
}

TEST(HeadlessApp, NoTrayAndRecordedShortcuts) {
    ShellEnv env;
    // CmdOrCtrl becomes Ctrl here, as the message at the end of the test shows with Ctrl+Shift+F.
    const Accelerator focus = *parse_accelerator("CmdOrCtrl+Shift+F");
    std::vector<ShortcutState> presses;
    auto built = headless_builder(env)
                     .add_extension(std::make_shared<GlobalShortcutExtension>(
                         std::vector<Accelerator>{focus}, [&](App& app, const Accelerator& a, ShortcutState state) {
                             EXPECT_TRUE(app.on_main_thread());
                             EXPECT_EQ(a, focus);
                             presses.push_back(state);
                         }))
                     .build(test_context());
    ASSERT_TRUE(built) << built.error();
    auto& app = headless(*built->app);
    // The extension registers its shortcuts during build, so they are present before run is
    // called.
    EXPECT_EQ(app.registered_shortcuts(), std::vector<Accelerator>{focus});

    // A missing tray is reported as an error value, which lets a program carry on without one.
    auto tray = app.tray().build(TrayConfig{});
    ASSERT_FALSE(tray);
    EXPECT_EQ(tray.error(), "the headless shell has no system tray");

    // Both presses are made before the loop runs. By the time run has returned, the handler has
    // seen them on the main thread and in this order.
    app.press_shortcut(focus, ShortcutState::Pressed);
    app.press_shortcut(focus, ShortcutState::Released);
    app.post([&] { app.request_exit(0); });
    app.run(nullptr);
    EXPECT_EQ(presses, (std::vector<ShortcutState>{ShortcutState::Pressed, ShortcutState::Released}));
    EXPECT_TRUE(app.registered_shortcuts().empty());  // unregistered when the program ended

    // A shortcut that another program holds fails the build.
    HeadlessOptions held;
    // Makes the back end refuse this accelerator as if it were taken, so the failure can be tested
    // without a second program.
    held.refused_shortcuts = {focus};
    auto refused = headless_builder(env, held)
                       .add_extension(std::make_shared<GlobalShortcutExtension>(std::vector<Accelerator>{focus},
                                                                                ShortcutHandler{}))
                       .build(test_context());
    ASSERT_FALSE(refused);
    // The text before the colon names the extension that failed, as in "two: refused" further
    // down.
    EXPECT_EQ(refused.error(), "global-shortcut: the shortcut Ctrl+Shift+F is already held by another program");
}

// Records its start and end into a shared journal.
class JournalExtension : public Extension {
public:
    // The journal is held by reference, so it must outlive the extension, including a shut down
    // that happens only when the app is destroyed. With fails set, initialize refuses to start.
    JournalExtension(std::string name, std::vector<std::string>& journal, bool fails = false)
        : name_(std::move(name)), journal_(journal), fails_(fails) {}
    std::string_view name() const override { return name_; }
    Result<StartDecision> initialize(App&) override {
        // Written before the refusal, so a failed start still leaves its "start" entry.
        journal_.push_back("start " + name_);
        if (fails_) return unexpected("refused");
        return StartDecision::go_on();
    }
    void shut_down(App&) override { journal_.push_back("stop " + name_); }

private:
    std::string name_;
    std::vector<std::string>& journal_;
    bool fails_;
};

// Reverse order lets an extension rely on the ones added before it until it has stopped itself.
// The exit hook comes before the first stop, so it still finds them all running.
TEST(HeadlessApp, ExtensionsStartInOrderAndStopInReverse) {
    ShellEnv env;
    std::vector<std::string> journal;
    auto built = headless_builder(env)
                     .add_extension(std::make_shared<JournalExtension>("one", journal))
                     .add_extension(std::make_shared<JournalExtension>("two", journal))
                     .build(test_context());
    ASSERT_TRUE(built);
    built->app->post([&] { built->app->request_exit(0); });
    built->app->run([&](App&, const RunEvent& e) {
        if (e.kind == RunEvent::Kind::Exit) journal.push_back("exit hook");
    });
    EXPECT_EQ(journal, (std::vector<std::string>{"start one", "start two", "exit hook", "stop two", "stop one"}));
    built->app.reset();  // the orderly exit already shut them down
    EXPECT_EQ(journal.size(), 5u);

    journal.clear();
    // When "two" refuses, "three" is never started, "two" is not stopped because it never came up,
    // and "one" is stopped again before build returns its error.
    auto failed = headless_builder(env)
                      .add_extension(std::make_shared<JournalExtension>("one", journal))
                      .add_extension(std::make_shared<JournalExtension>("two", journal, true))
                      .add_extension(std::make_shared<JournalExtension>("three", journal))
                      .build(test_context());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "two: refused");
    EXPECT_EQ(journal, (std::vector<std::string>{"start one", "start two", "stop one"}));

    // Dropped without an orderly exit: the back end still shuts them down, once.
    journal.clear();
    {
        auto dropped = headless_builder(env)
                           .add_extension(std::make_shared<JournalExtension>("one", journal))
                           .add_extension(std::make_shared<JournalExtension>("two", journal))
                           .build(test_context());
        ASSERT_TRUE(dropped);
    }
    EXPECT_EQ(journal, (std::vector<std::string>{"start one", "start two", "stop two", "stop one"}));
}

// Without handle_exit_signals the default action of SIGTERM would kill the test process. With it,
// the signal becomes an ordinary exit with status 0.
TEST(HeadlessApp, SigtermEndsTheLoopThroughTheExitHook) {
    ShellEnv env;
    auto built = headless_builder(env).handle_exit_signals(true).build(test_context());
    ASSERT_TRUE(built);
    std::optional<int> exit_status;
    // raise delivers the signal to the calling thread, so it arrives while the loop is running a
    // task. Nothing else asks for the exit.
    built->app->post([] { raise(SIGTERM); });
    const int status = built->app->run([&](App&, const RunEvent& e) {
        if (e.kind == RunEvent::Kind::Exit) exit_status = e.exit_status;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(exit_status, 0);
    // The previous disposition is back once the program has ended.
    struct sigaction current {};
    sigaction(SIGTERM, nullptr, &current);
    EXPECT_EQ(current.sa_handler, SIG_DFL);
}

TEST(HeadlessApp, ASigtermRightAfterTheBridgeIsPublishedStillEndsThroughTheExitHook) {
    ShellEnv env;
    // Built with true as the third argument, the app has its bridge.json in place when build
    // returns; the check below needs it there before the signal is raised.
    auto built = headless_builder(env, {}, true).handle_exit_signals(true).build(test_context());
    ASSERT_TRUE(built);
    const std::filesystem::path published = env.app_runtime() / "bridge.json";
    ASSERT_TRUE(std::filesystem::exists(published));
    // Before the loop runs: the program must not die with a bridge file that names a dead port.
    raise(SIGTERM);
    std::optional<int> exit_status;
    // The signal came before this call and has to be remembered. Nothing was posted to end the
    // loop, so a forgotten signal would leave run waiting.
    const int status = built->app->run([&](App&, const RunEvent& e) {
        if (e.kind == RunEvent::Kind::Exit) exit_status = e.exit_status;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(exit_status, 0);
    // The file is gone once run has returned, so it does not outlast the program that published
    // it.
    EXPECT_FALSE(std::filesystem::exists(published));
}

// The type is the key. manage returns false and leaves the registry as it was when the type
// already has a value, so the 1 survives the attempt to store 2.
TEST(HeadlessApp, StateRegistryKeepsTheFirstValuePerType) {
    ShellEnv env;
    auto built = headless_builder(env).build(test_context());
    ASSERT_TRUE(built);
    App& app = *built->app;
    EXPECT_FALSE(app.try_state<int>());
    EXPECT_TRUE(app.manage(std::make_shared<int>(1)));
    EXPECT_FALSE(app.manage(std::make_shared<int>(2)));
    // A null pointer is refused and does not take up the slot: the last check finds no std::string
    // registered.
    EXPECT_FALSE(app.manage(std::shared_ptr<std::string>()));
    ASSERT_TRUE(app.try_state<int>());
    EXPECT_EQ(*app.try_state<int>(), 1);
    EXPECT_FALSE(app.try_state<std::string>());
}

// The copies are apps in one process that share one ShellEnv, which is how a later one finds the
// first. Arguments handed over must reach the first copy's listener and its current link.
TEST(HeadlessApp, SecondCopyEndsAtBuildAndTheRunningCopyActsOnItsArguments) {
    ShellEnv env;
    std::vector<std::string> seen;
    // Each call makes its own deep-link extension. The hand-over callback captures the pointer by
    // value, as it is used long after this lambda has returned.
    auto make = [&](std::vector<std::string> args) {
        auto deep_links = std::make_shared<DeepLinkExtension>(std::vector<std::string>{"kelvaratime"});
        // SingleInstanceExtension is added first and extensions start in the order added, so a
        // later copy ends before its own deep-link extension starts.
        return headless_builder(env)
            .args(std::move(args))
            .add_extension(std::make_shared<SingleInstanceExtension>(
                [deep_links](App& app, std::vector<std::string> handed_over, std::string) {
                    // Here app is the copy that was already running, while handed_over holds the
                    // arguments of the one that has just been started.
                    deep_links->handle_cli_arguments(app, handed_over);
                }))
            .add_extension(deep_links)
            .build(test_context());
    };
    auto first = make({"kelvara-time", "kelvaratime://focus/start"});
    ASSERT_TRUE(first) << first.error();
    auto& app = headless(*first->app);
    auto* deep_links = app.extension<DeepLinkExtension>();
    ASSERT_NE(deep_links, nullptr);
    // The start link: the sole argument after the program path.
    EXPECT_EQ(*deep_links->get_current(), (std::vector<std::string>{"kelvaratime://focus/start"}));
    // Registered before the other copies are built, because their links are delivered while make
    // is still running.
    app.listen("deep-link://new-url", [&](std::string_view payload) { seen.emplace_back(payload); });

    // Two more copies while the first runs: each ends at build with status 0.
    auto second = make({"kelvara-time", "kelvaratime://settings/privacy"});
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->ended_early, 0);
    EXPECT_FALSE(second->app);
    // With --show in front, the link is no longer the sole argument, so this copy hands over its
    // arguments without causing an event.
    auto third = make({"kelvara-time", "--show", "kelvaratime://focus/start"});
    ASSERT_TRUE(third);
    EXPECT_EQ(third->ended_early, 0);

    app.post([&] { app.request_exit(0); });
    app.run(nullptr);
    // Only the sole link was delivered, synchronously, as a JSON array.
    EXPECT_EQ(seen, (std::vector<std::string>{R"(["kelvaratime://settings/privacy"])"}));
    // The current link has moved on from the start link to the one delivered last, and the third
    // copy did not change it.
    EXPECT_EQ(*deep_links->get_current(), (std::vector<std::string>{"kelvaratime://settings/privacy"}));
    // Without a link as the sole argument there is no start link.
    EXPECT_EQ(*DeepLinkExtension({"kelvaratime"}).get_current(), std::nullopt);
}

TEST(AppBuilder, BackEndChoice) {
    // Makes an environment lookup that knows a single variable, so the real environment plays no
    // part. The value is captured by copy because the returned lambda outlives the parameter.
    auto env_with = [](std::optional<std::string> shell) {
        return [shell](const char* name) -> std::optional<std::string> {
            if (std::string_view(name) == "KELVARA_SHELL") return shell;
            return std::nullopt;
        };
    };
    EXPECT_TRUE(make_app_builder(env_with(std::nullopt)));
    EXPECT_TRUE(make_app_builder(env_with("headless")));
    // A recognised name, but no builder comes of it in this test.
    EXPECT_FALSE(make_app_builder(env_with("gtk")));
    auto bad = make_app_builder(env_with("qt"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "KELVARA_SHELL must be \"headless\" or \"gtk\", not \"qt\"");

    // A port must be plain digits from 1 to 65535. The values 0 and 65536 lie just outside, 80a
    // has a trailing letter, -1 has a sign, and 123456 is far above the range.
    for (const char* port : {"0", "65536", "80a", "-1", "123456"}) {
        ShellEnv env;
        env.set("KELVARA_BRIDGE_PORT", port);
        EXPECT_FALSE(HeadlessOptions::from_env(env.lookup())) << port;
    }
    ShellEnv env;
    env.set("KELVARA_BRIDGE_PORT", "8123");
    EXPECT_EQ(HeadlessOptions::from_env(env.lookup())->bridge_port, 8123);
}

}  // namespace
}  // namespace kelvara
