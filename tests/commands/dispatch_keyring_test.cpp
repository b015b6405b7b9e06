// The secret commands through the dispatcher: they wait for the keyring on a
// thread of their own, in the order they came, while the main thread goes on
// answering every other command.
#include "dispatch_fixture.h"
#include "testing/wait.h"

namespace kelvara {
namespace {

using namespace std::chrono_literals;

using testing::DispatchApp;
using testing::outcome;

TEST(DispatchKeyring, OtherCommandsAreAnsweredWhileTheKeyringDoesNotAnswer) {
    DispatchApp t;
    ASSERT_TRUE(t.call("get_tracking_status").ok);  // the set-up step has run
    t.credentials().hang(true);
    // However this test ends, the keyring answers before the program ends.
    struct AnswersInTheEnd {
        FakeCredentialStore& credentials;
        ~AnswersInTheEnd() { credentials.hang(false); }
    } answers_in_the_end{t.credentials()};

    auto state = t.send("secret_store_state");
    ASSERT_TRUE(testing::wait_until([&] { return t.credentials().pending_calls() == 1; }, 10s));
    // Sent after the question: answered after it, in this order.
    auto written = t.send("secret_set", R"({"key":"sync_token","value":"tok-2"})"_json);
    auto read = t.send("secret_get", R"({"key":"sync_token"})"_json);

    // A generous bound for a loaded machine: the main thread is not held at all.
    auto tracking = t.send("get_tracking_status");
    ASSERT_EQ(tracking.wait_for(3s), std::future_status::ready) << "held by the keyring question";
    EXPECT_EQ(outcome(tracking.get()), "false");
    auto summary = t.send("get_privacy_status");
    ASSERT_EQ(summary.wait_for(3s), std::future_status::ready);
    EXPECT_EQ(state.wait_for(0s), std::future_status::timeout) << "the keyring has not answered yet";

    t.credentials().hang(false);
    ASSERT_EQ(state.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(outcome(state.get()), R"("usable")");
    ASSERT_EQ(written.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(outcome(written.get()), "null");
    ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(outcome(read.get()), R"("tok-2")");
    EXPECT_EQ(t.replies(), 6);
}

// A keyring that never answers again: the stop answers every keyring command
// at once, the one the keyring holds included, and waits for nothing.
TEST(DispatchKeyring, AStopAnswersEveryKeyringCommandAtOnce) {
    DispatchApp without_state(testing::without_state());
    EXPECT_EQ(outcome(without_state.call("secret_get", R"({"key":"device_id"})")),
              testing::error_reply("shared state not registered for field `state` on command `secret_get`"));

    DispatchApp t;
    ASSERT_TRUE(t.call("get_tracking_status").ok);
    t.credentials().hang(true);
    struct AnswersInTheEnd {
        FakeCredentialStore& credentials;
        ~AnswersInTheEnd() { credentials.hang(false); }
    } answers_in_the_end{t.credentials()};

    auto held = t.send("secret_set", R"({"key":"sync_token","value":"tok-9"})"_json);
    ASSERT_TRUE(testing::wait_until([&] { return t.credentials().pending_calls() == 1; }, 10s));
    std::vector<std::future<CommandResult>> waiting;
    for (const char* command : {"secret_get", "secret_delete", "secret_store_state"})
        waiting.push_back(t.send(command, R"({"key":"sync_token"})"_json));
    auto tracking = t.send("get_tracking_status");
    ASSERT_EQ(tracking.wait_for(10s), std::future_status::ready) << "the main thread is held";

    stop_command_services(t.app());
    // Each answered within moments; the bound only keeps a broken test from hanging.
    ASSERT_EQ(held.wait_for(10s), std::future_status::ready) << "the stop waited for the keyring";
    EXPECT_EQ(outcome(held.get()),
              testing::error_reply("the program is ending; whether the secret was changed is not known"));
    for (auto& each : waiting) {
        ASSERT_EQ(each.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(outcome(each.get()), testing::error_reply("the program is ending; the keyring was not asked"));
    }
    EXPECT_TRUE(wait_for_keyring_commands(t.app(), 10s)) << "the keyring's thread was not let go";
    // Later ones are answered where they come, without asking.
    EXPECT_EQ(outcome(t.call("secret_get", R"({"key":"device_id"})")),
              testing::error_reply("the program is ending; the keyring was not asked"));
    EXPECT_FALSE(t.credentials().stored("com.timekelvara.desktop", "sync_token"));
    EXPECT_EQ(t.replies(), 7);
}

// A keyring that stopped answering gathers no more than the bound behind the
// question it holds: the next caller is answered at once.
TEST(DispatchKeyring, ACallerBeyondTheBoundIsAnsweredAtOnce) {
    DispatchApp t;
    ASSERT_TRUE(t.call("get_tracking_status").ok);
    t.credentials().put(*secret_entry("sync_token"), "tok-1");
    t.credentials().hang(true);
    struct AnswersInTheEnd {
        FakeCredentialStore& credentials;
        ~AnswersInTheEnd() { credentials.hang(false); }
    } answers_in_the_end{t.credentials()};

    std::vector<std::future<CommandResult>> asked;
    asked.push_back(t.send("secret_store_state"));
    ASSERT_TRUE(testing::wait_until([&] { return t.credentials().pending_calls() == 1; }, 10s));
    for (std::size_t i = 0; i < kKeyringQueueBound; ++i) asked.push_back(t.send("secret_get", R"({"key":"sync_token"})"_json));
    auto beyond = t.send("secret_get", R"({"key":"sync_token"})"_json);
    ASSERT_EQ(beyond.wait_for(10s), std::future_status::ready) << "held behind the keyring";
    EXPECT_EQ(outcome(beyond.get()),
              testing::error_reply("the keyring is not answering and too many questions are waiting for it"));

    // Those within the bound are asked in their turn.
    t.credentials().hang(false);
    ASSERT_EQ(asked.front().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(outcome(asked.front().get()), R"("usable")");
    for (std::size_t i = 1; i < asked.size(); ++i) {
        ASSERT_EQ(asked[i].wait_for(10s), std::future_status::ready);
        EXPECT_EQ(outcome(asked[i].get()), R"("tok-1")");
    }
    EXPECT_EQ(t.replies(), static_cast<int>(kKeyringQueueBound) + 3);
}

}  // namespace
}  // namespace kelvara
