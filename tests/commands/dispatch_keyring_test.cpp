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

TEST(DispatchKeyring, EveryMessageIsAnsweredOnceAlsoAfterTheKeyringThreadStopped) {
    DispatchApp without_state(testing::without_state());
    EXPECT_EQ(outcome(without_state.call("secret_get", R"({"key":"device_id"})")),
              testing::error_reply("shared state not registered for field `state` on command `secret_get`"));

    DispatchApp t;
    ASSERT_TRUE(t.call("get_tracking_status").ok);
    const auto services = register_command_services(t.app());
    stop_command_services(t.app());
    ASSERT_FALSE(services->keyring->submit([] {})) << "the keyring thread takes nothing more";
    // Answered where they come: every keyring call has its own limit.
    EXPECT_EQ(outcome(t.call("secret_set", R"({"key":"device_id","value":"d-1"})")), "null");
    EXPECT_EQ(outcome(t.call("secret_get", R"({"key":"device_id"})")), R"("d-1")");
    EXPECT_EQ(outcome(t.call("secret_store_state")), R"("usable")");
    EXPECT_EQ(t.replies(), 4);
}

}  // namespace
}  // namespace kelvara
