// refresh_privacy_rules through the dispatcher: it waits for the server on the
// task pool while the main thread goes on answering other commands.
#include <shared_mutex>

#include "dispatch_fixture.h"
#include "testing/sync_server_process.h"

namespace kelvara {
namespace {

using namespace std::chrono_literals;

using testing::SyncServerProcess;
using testing::DispatchApp;
using testing::DispatchOptions;
using testing::error_reply;
using testing::json;
using testing::outcome;

const std::string kRulesPath = "/api/v1/privacy/rules";

// Each rule belongs to the same user and blocks an app outright, so only the id and the matched
// value tell two rules apart.
json rule(const std::string& id, const std::string& value) {
    return {{"id", id}, {"userId", "u1"}, {"ruleType", "app"}, {"matchValue", value}, {"mode", "never_record"},
            {"createdAt", "2026-03-01T10:00:00+00:00"}};
}

class DispatchRefresh : public testing::SyncServerTest {
protected:
    // The base set-up comes first because seeding needs its server. The two rules seeded here are
    // the source of every count of 2 in the tests below.
    void SetUp() override {
        SyncServerTest::SetUp();
        token_ = server_->seed_user(
            {{"email", "ann@example.org"}, {"rules", json::array({rule("r1", "Slack"), rule("r2", "Game")})}});
    }
    // A refresh is refused for any address but the accepted one, so the application has to be told
    // this test server's address before it is built.
    static DispatchOptions options() {
        DispatchOptions o;
        o.server_origin = server_->url();
        return o;
    }
    // The extra slash is deliberate: the address must still be accepted, and the stopped-pool test
    // expects an error text that names it without the slash.
    json refresh_args() const { return {{"apiUrl", server_->url() + "/"}, {"token", token_}}; }

    std::size_t rule_requests() {
        std::size_t n = 0;
        for (const auto& r : server_->requests())
            if (r["path"] == kRulesPath) ++n;
        return n;
    }

    std::string token_;
};

TEST_F(DispatchRefresh, OtherCommandsAreAnsweredWhileTheServerIsSlow) {
    DispatchApp t(options());
    // The 60 s delay outlasts the 30 s that call() waits, so the second refresh below can succeed
    // only if the delay holds the first request alone.
    server_->fault({{"path", kRulesPath}, {"delayMs", 60000}});  // held until released

    auto slow = t.send("refresh_privacy_rules", refresh_args());
    // The first request must have reached the server before the second is sent, or the second
    // could be the one delayed. The loop gives up after 5000 sleeps of 1 ms, and the assertion
    // then reports it.
    for (int i = 0; i < 5000 && rule_requests() < 1; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(rule_requests(), 1u);

    // The main thread is free: status polls and a second refresh are answered.
    EXPECT_EQ(outcome(t.call("get_tracking_status")), "false");
    // The held refresh has stored nothing yet, hence no rules and no time.
    EXPECT_EQ(outcome(t.call("get_privacy_status")), R"({"count":0,"refreshedAt":null})");
    const CommandResult second = t.call("refresh_privacy_rules", refresh_args());
    ASSERT_TRUE(second.ok) << second.json;
    EXPECT_EQ(json::parse(second.json)["count"], 2);
    EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout);  // the first still waits

    server_->control("POST", "/release");
    ASSERT_EQ(slow.wait_for(30s), std::future_status::ready);
    const CommandResult first = slow.get();
    ASSERT_TRUE(first.ok) << first.json;
    const json status = json::parse(first.json);
    // Both refreshes stored the same list; the count is 2 and not 4 because a refresh replaces the
    // rules instead of adding to them.
    EXPECT_EQ(status["count"], 2);
    EXPECT_TRUE(status["refreshedAt"].is_string());
    // Parsing loses the order of the keys, so the raw text is compared as well.
    EXPECT_TRUE(first.json.starts_with(R"({"count":2,"refreshedAt":")")) << first.json;

    // The store and the cache hold the server's list.
    EXPECT_EQ(json::parse(t.call("get_privacy_rules").json).size(), 2u);
    // Taken after the last command, and released before the application is torn down because it is
    // declared later than t.
    std::shared_lock read(t.state().privacy_rules->mutex);
    EXPECT_EQ(t.state().privacy_rules->rules.size(), 2u);
}

TEST_F(DispatchRefresh, ValuesAreTakenInTheTaskAndFailuresAreThePartsTexts) {
    DispatchApp t(options());
    EXPECT_EQ(outcome(t.call("refresh_privacy_rules", R"({"token":"t"})")),
              error_reply("command refresh_privacy_rules missing required key apiUrl"));
    // A null address counts as a wrong type, not as a missing key. The token is absent too, yet
    // the address is what gets reported.
    EXPECT_EQ(outcome(t.call("refresh_privacy_rules", R"({"apiUrl":null})")),
              error_reply("invalid args `apiUrl` for command `refresh_privacy_rules`: invalid type: null, expected a "
                          "string"));
    EXPECT_EQ(outcome(t.call("refresh_privacy_rules", json{{"apiUrl", server_->url()}, {"token", 5}})),
              error_reply("invalid args `token` for command `refresh_privacy_rules`: invalid type: integer `5`, "
                          "expected a string"));
    EXPECT_EQ(outcome(t.call("refresh_privacy_rules", RawPayload{{1}})),
              error_reply("command refresh_privacy_rules expected a value for key apiUrl but the IPC call used a "
                          "bytes payload"));
    EXPECT_EQ(outcome(t.call("refresh_privacy_rules", json{{"apiUrl", "https://elsewhere.example"}, {"token", "t"}})),
              error_reply("https://elsewhere.example is not the Kelvara Time server this build was made for. The "
                          "rules already on this device stay in force."));
    // Unlike the address, a null token passes the type check; with no token stored either, the
    // reply asks for a sign-in.
    EXPECT_EQ(outcome(t.call("refresh_privacy_rules", json{{"apiUrl", server_->url()}, {"token", nullptr}})),
              error_reply("Sign in to refresh privacy rules."));
    // Checked before the successful refresh below, which does send a request.
    EXPECT_EQ(rule_requests(), 0u);  // none of these reached the server

    // The stored sync token wins over the argument.
    ASSERT_TRUE(t.call("secret_set", json{{"key", "sync_token"}, {"value", token_}}).ok);
    EXPECT_TRUE(t.call("refresh_privacy_rules", json{{"apiUrl", server_->url()}, {"token", "stale"}}).ok);
    // Six refusals, the stored secret and the last refresh make eight, one reply each.
    EXPECT_EQ(t.replies(), 8);
}

TEST_F(DispatchRefresh, AStoppedPoolStillRepliesOnce) {
    DispatchApp t(options());
    ASSERT_TRUE(t.call("get_tracking_status").ok);  // the set-up step has run
    stop_command_services(t.app());
    // A refresh that can no longer run gets the same text as an unreachable server, so the caller
    // is still answered.
    EXPECT_EQ(outcome(t.call("refresh_privacy_rules", refresh_args())),
              error_reply("Could not reach " + server_->url() +
                          " to refresh privacy rules. The rules already on this device stay in force."));
    EXPECT_EQ(t.replies(), 2);
    EXPECT_EQ(rule_requests(), 0u);
}

}  // namespace
}  // namespace kelvara
