/*
 * Checks a privacy rule refresh from the call to its effects: a list is fetched with a bearer
 * token, replaces the rules in the store and in the shared cache, and is reported as a count and a
 * time. The fixture puts one old rule in both places, so that a failed refresh can be shown to
 * have changed neither. Faults queued at the server shape its answers, and a fake credential store
 * counts how often it is used. The pool tests start the same refresh as a task and collect its
 * reply in a ReplyBox, which blocks the test thread until the callback has run.
 */
#include "sync/privacy_refresh.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "db/privacy_rules.h"
#include "db/secret_store.h"
#include "db/store.h"
#include "platform/fake/fake_credential_store.h"
#include "support/task_pool.h"
#include "testing/sync_server_process.h"
#include "testing/temp_dir.h"

namespace kelvara {
namespace {

using nlohmann::json;
using testing::SyncServerProcess;

const std::string kRulesPath = "/api/v1/privacy/rules";
// Starts with a space because it is appended straight to the sentence before it.
const std::string kStay = " The rules already on this device stay in force.";

// The wire form of what rule() builds. Both use the same user, type and creation time, so a list
// sent by the server can be compared with == to the stored and cached ones; change the two
// together.
json rule_json(const std::string& id, const std::string& value, const std::string& mode = "never_record") {
    return {{"id", id}, {"userId", "u1"}, {"ruleType", "app"}, {"matchValue", value}, {"mode", mode},
            {"createdAt", "2026-03-01T10:00:00+00:00"}};
}

PrivacyRule rule(const std::string& id, const std::string& value, const std::string& mode = "never_record") {
    return {id, "u1", "app", value, mode, "2026-03-01T10:00:00+00:00"};
}

// Waits for one reply and keeps it.
class ReplyBox {
public:
    // Runs on whichever thread delivers the reply. Count and result change under one lock, so a
    // waiter that sees the count also sees its result. A second reply would overwrite the first,
    // and count() would reveal it.
    void put(Result<PrivacyStatus> r) {
        {
            std::lock_guard lock(mutex_);
            ++count_;
            result_ = std::move(r);
        }
        cv_.notify_all();
    }
    Result<PrivacyStatus> take() {
        std::unique_lock lock(mutex_);
        // Testing the count makes a reply that came before take() count too, and ignores spurious
        // wake-ups. After 60 seconds the test fails and gets the initial "no reply" error instead
        // of hanging.
        EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(60), [&] { return count_ > 0; }));
        return result_;
    }
    int count() {
        std::lock_guard lock(mutex_);
        return count_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int count_ = 0;
    Result<PrivacyStatus> result_ = unexpected("no reply");
};

class PrivacyRefresh : public testing::SyncServerTest {
protected:
    void SetUp() override {
        SyncServerTest::SetUp();
        // Neither rule matches the device's old one, so a list from the server cannot be mistaken
        // for the list already held.
        token_ = server_->seed_user(
            {{"email", "ann@example.org"},
             {"rules", json::array({rule_json("r1", "Slack"), rule_json("r2", "Game", "never_sync")})}});

        auto conn = open_store(dir_.file("activity.db"));
        ASSERT_TRUE(conn) << conn.error();
        ctx_.db = Db(std::move(*conn));
        ctx_.rules = std::make_shared<PrivacyRuleCache>();
        credentials_ = std::make_shared<FakeCredentialStore>();
        ctx_.secrets = std::make_shared<KeychainSecretStore>(credentials_);
        // The context would otherwise hold the build's own origin, and the test server's address
        // would be refused.
        ctx_.expected_origin = server_->url();

        // The device already holds one rule, in the store and in the cache alike.
        old_rules_ = {rule("old", "Mail")};
        {
            // The lock lasts only for this block; the refresh and the helpers below take it
            // themselves.
            auto lock = ctx_.db.lock();
            auto stored = replace_privacy_rules(lock.conn(), old_rules_, now_utc());
            ASSERT_TRUE(stored) << stored.error();
            old_time_ = stored->first;
        }
        ctx_.rules->rules = old_rules_;
        // Lets a test count its own requests from zero.
        server_->clear_requests();
    }
    // Gives up the fixture's hold on the database while the temporary directory still exists,
    // since members are destroyed only after TearDown.
    void TearDown() override { ctx_ = {}; }

    void store_token(const std::string& token) { ASSERT_TRUE(ctx_.secrets->set("sync_token", token)); }

    std::vector<PrivacyRule> stored_rules() {
        auto lock = ctx_.db.lock();
        auto rules = load_privacy_rules(lock.conn());
        // ASSERT_TRUE cannot be used in a function that returns a value, so a failed load is
        // recorded here and an empty list returned.
        EXPECT_TRUE(rules) << rules.error();
        return rules ? *rules : std::vector<PrivacyRule>{};
    }
    PrivacyStatus stored_status() {
        auto lock = ctx_.db.lock();
        auto status = privacy_status(lock.conn());
        EXPECT_TRUE(status) << status.error();
        return status ? *status : PrivacyStatus{};
    }
    // Hands back a copy made under the shared lock, so the caller can compare it after the lock is
    // gone.
    std::vector<PrivacyRule> cached_rules() {
        std::shared_lock lock(ctx_.rules->mutex);
        return ctx_.rules->rules;
    }
    // Also compares the refresh time, which catches a write that happened to leave an equal list
    // behind.
    void expect_unchanged() {
        EXPECT_EQ(stored_rules(), old_rules_);
        EXPECT_EQ(stored_status(), (PrivacyStatus{1, old_time_}));
        EXPECT_EQ(cached_rules(), old_rules_);
    }
    // The placeholder equals none of the expected texts, so an unwanted success fails the
    // comparison and shows up in its message.
    std::string error_of(const Result<PrivacyStatus>& r) { return r ? std::string("<success>") : r.error().text(); }

    testing::TempDir dir_;
    std::string token_;
    std::shared_ptr<FakeCredentialStore> credentials_;
    PrivacyRefreshContext ctx_;
    std::vector<PrivacyRule> old_rules_;
    std::string old_time_;
};

TEST_F(PrivacyRefresh, StoresTheServersListThenPutsTheSameListInTheCache) {
    const auto result = refresh_privacy_rules(ctx_, server_->url(), token_);
    ASSERT_TRUE(result) << result.error();
    const std::vector<PrivacyRule> expected{rule("r1", "Slack"), rule("r2", "Game", "never_sync")};
    EXPECT_EQ(cached_rules(), expected);  // in the order received
    EXPECT_EQ(stored_rules(), expected);
    EXPECT_EQ(result->count, 2);
    ASSERT_TRUE(result->refreshed_at.has_value());
    // The old time was taken moments earlier in SetUp, so this holds only if two writes close
    // together get different times.
    EXPECT_NE(*result->refreshed_at, old_time_);
    EXPECT_EQ(stored_status(), *result);

    const json seen = server_->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].at("method"), "GET");
    EXPECT_EQ(seen[0].at("path"), kRulesPath);
    EXPECT_EQ(seen[0].at("headers").at("authorization"), "Bearer " + token_);
}

TEST_F(PrivacyRefresh, AcceptsOnlyTheBuildsOriginWithAnyTrailingSlashesOrAPath) {
    const std::string origin = server_->url();
    // Refused before anything else: a longer host (or port), http in place of
    // https, other letter case; blank addresses come first of all. With no token
    // anywhere, the address is still what is reported.
    struct Refused {
        std::string expected_origin, address, text;
    };
    const std::string host = "https://sync.kelvara.example";
    const std::string not_ours = " is not the Kelvara Time server this build was made for." + kStay;
    // The first two addresses begin with the expected origin, so a bare prefix comparison would
    // let them through: an added 0 turns port 3000 into 30000. The second also shows that the text
    // quotes the address without its trailing slash. The last two have nothing left once blanks
    // and slashes are cut, which counts as no address.
    for (const Refused& c : std::vector<Refused>{
             {origin, origin + "0", origin + "0" + not_ours},
             {host, host + ".attacker.net/", host + ".attacker.net" + not_ours},
             {host, "http://sync.kelvara.example", "http://sync.kelvara.example" + not_ours},
             {host, "https://Sync.Kelvara.example", "https://Sync.Kelvara.example" + not_ours},
             {origin, "   ", "Set the API URL to refresh privacy rules."},
             {origin, "///", "Set the API URL to refresh privacy rules."},
         }) {
        ctx_.expected_origin = c.expected_origin;
        EXPECT_EQ(error_of(refresh_privacy_rules(ctx_, c.address, std::nullopt)), c.text) << c.address;
    }
    EXPECT_EQ(credentials_->calls(), 0);  // the credential store was never read
    EXPECT_TRUE(server_->requests().empty());
    expect_unchanged();
    // The loop left another origin in the context, and the accepted forms below need the server's
    // own.
    ctx_.expected_origin = origin;

    // Accepted forms all go to the origin's rule list.
    for (const std::string& address : {origin, " \t" + origin + "//\u3000", origin + "/"}) {
        // Cleared on each pass so that index 0 is this address's request. In the second form the
        // ideographic space U+3000 counts as white space and has to go before the two slashes in
        // front of it can be cut.
        server_->clear_requests();
        EXPECT_TRUE(refresh_privacy_rules(ctx_, address, token_)) << address;
        const json seen = server_->requests();
        ASSERT_EQ(seen.size(), 1u) << address;
        EXPECT_EQ(seen[0].at("path"), kRulesPath) << address;
    }

    // A path after the origin is kept: the request goes below it, and the texts
    // show the address with it.
    server_->clear_requests();
    // The server has no rule list below /base, so it answers 404. That is still an answer, and the
    // text gives its status instead of calling the server unreachable.
    EXPECT_EQ(error_of(refresh_privacy_rules(ctx_, origin + "/base/", token_)),
              "Could not refresh privacy rules (404)." + kStay);
    EXPECT_EQ(server_->requests().at(0).at("path"), "/base" + kRulesPath);
    server_->fault({{"path", "/base" + kRulesPath}, {"drop", true}});
    EXPECT_EQ(error_of(refresh_privacy_rules(ctx_, origin + "/base", token_)),
              "Could not reach " + origin + "/base to refresh privacy rules." + kStay);
}

TEST_F(PrivacyRefresh, TakesTheStoredTokenFirstThenTheTrimmedArgument) {
    const std::string padded = "  " + token_ + " ";
    struct Case {
        std::optional<std::string> stored, argument;
        std::string sent;  // as the server reads the header (it drops trailing blanks)
    };
    // A stored token wins over the argument unless it is blank. The argument is trimmed but the
    // stored token is not: its two leading spaces follow the one after "Bearer", which makes three
    // in the header, while its trailing space is dropped by the server.
    for (const Case& c : std::vector<Case>{
             {std::nullopt, padded, "Bearer " + token_},
             {"  \t ", padded, "Bearer " + token_},
             {padded, std::string("someone else's"), "Bearer   " + token_},  // used as stored
         }) {
        // Nothing is stored on the first pass, so remove has to report success for an absent token
        // as well.
        ASSERT_TRUE(ctx_.secrets->remove("sync_token"));
        if (c.stored) store_token(*c.stored);
        server_->clear_requests();
        EXPECT_TRUE(refresh_privacy_rules(ctx_, server_->url(), c.argument));
        const json seen = server_->requests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].at("headers").at("authorization"), c.sent);
    }

    // The last case left a usable token in the store, which would be taken in place of the
    // arguments below.
    ASSERT_TRUE(ctx_.secrets->remove("sync_token"));
    server_->clear_requests();
    // An argument of white space only counts as no token, just like a missing one.
    for (const std::optional<std::string>& argument : {std::optional<std::string>{}, std::optional<std::string>{" \n "}}) {
        EXPECT_EQ(error_of(refresh_privacy_rules(ctx_, server_->url(), argument)), "Sign in to refresh privacy rules.");
    }
    // A token or an address that would add header lines is never sent.
    const std::string unreachable = "Could not reach " + server_->url() + " to refresh privacy rules." + kStay;
    // The line break sits in the middle, where trimming does not remove it. The refusal reads the
    // same as for a server that gives no answer.
    EXPECT_EQ(error_of(refresh_privacy_rules(ctx_, server_->url(), token_ + "\r\nX-Admin: 1")), unreachable);
    EXPECT_EQ(error_of(refresh_privacy_rules(ctx_, server_->url() + "/a\rb", token_)),
              "Could not reach " + server_->url() + "/a\rb to refresh privacy rules." + kStay);
    // The stored token is refused even though the argument is a good one: the argument replaces a
    // blank stored token, not a malformed one.
    store_token(token_ + "\nX-Admin: 1");
    EXPECT_EQ(error_of(refresh_privacy_rules(ctx_, server_->url(), token_)), unreachable);
    EXPECT_TRUE(server_->requests().empty());
}

TEST_F(PrivacyRefresh, AnyAnswerButACompleteRuleListLeavesTheRulesAsTheyWere) {
    const std::string no_list = "The server did not return a privacy rule list." + kStay;
    const std::string unreachable = "Could not reach " + server_->url() + " to refresh privacy rules." + kStay;
    const json one_rule = rule_json("n1", "New");
    json without_mode = one_rule;
    without_mode.erase("mode");
    struct Case {
        std::string name;
        json fault;
        std::string text;
    };
    // The text depends on how far the answer got. A success status with an unusable or cut-off
    // body gives no_list, another status is quoted by number, and no status at all gives
    // unreachable. One rule without a mode spoils the whole list, although the rule before it is
    // complete. A plain json::parse accepts a repeated key, so that case needs a check of its own.
    for (const Case& c : std::vector<Case>{
             {"204", {{"status", 204}}, no_list},
             {"empty body", {{"status", 200}, {"body", ""}}, no_list},
             {"trailing text", {{"body", R"({"rules":[]} x)"}}, no_list},
             {"duplicate key", {{"body", R"({"rules":[],"rules":[]})"}}, no_list},
             {"rule without mode", {{"body", json{{"rules", json::array({one_rule, without_mode})}}}}, no_list},
             {"rules null", {{"body", R"({"rules":null})"}}, no_list},
             {"not JSON", {{"status", 200}, {"body", "<html>maintenance</html>"}}, no_list},
             {"cut off", {{"drop", "mid-body"}, {"body", json{{"rules", json::array({one_rule})}}.dump()}}, no_list},
             {"401", {{"status", 401}, {"body", {{"code", "TOKEN_EXPIRED"}}}}, "Could not refresh privacy rules (401)." + kStay},
             {"503", {{"status", 503}, {"body", "busy"}}, "Could not refresh privacy rules (503)." + kStay},
             {"no answer", {{"drop", true}}, unreachable},
         }) {
        json fault = c.fault;
        fault["path"] = kRulesPath;
        server_->fault(fault);
        EXPECT_EQ(error_of(refresh_privacy_rules(ctx_, server_->url(), token_)), c.text) << c.name;
        // Checked after each case, so that a change is blamed on the answer that caused it and not
        // on a later one.
        expect_unchanged();
    }

    // Nothing listens: no reply status at all.
    const std::string closed = "http://127.0.0.1:9";
    // The expected origin has to move along with the address, or the refresh would be refused
    // before it tried to connect.
    ctx_.expected_origin = closed;
    EXPECT_EQ(error_of(refresh_privacy_rules(ctx_, closed, token_)),
              "Could not reach " + closed + " to refresh privacy rules." + kStay);
    expect_unchanged();
}

TEST_F(PrivacyRefresh, WhiteSpaceAfterTheListIsAcceptedAndAnEmptyListEmptiesEverything) {
    // Four white space characters follow the list: space, tab, CR and LF. The "trailing text" case
    // above differs only in having another character there, and is refused.
    server_->fault({{"path", kRulesPath}, {"body", "{\"rules\":[]} \t\r\n"}});
    const auto result = refresh_privacy_rules(ctx_, server_->url(), token_);
    ASSERT_TRUE(result) << result.error();
    // An empty list is a valid answer and removes the old rule, unlike a null or missing list,
    // which keeps it.
    EXPECT_EQ(result->count, 0);
    ASSERT_TRUE(result->refreshed_at.has_value());
    EXPECT_NE(*result->refreshed_at, old_time_);
    EXPECT_TRUE(stored_rules().empty());
    EXPECT_TRUE(cached_rules().empty());
    EXPECT_EQ(stored_status(), *result);
}

TEST_F(PrivacyRefresh, RepeatedIdsKeepOneStoredRowButTheWholeListInTheCache) {
    server_->fault({{"path", kRulesPath},
                    {"body", {{"rules", json::array({rule_json("d", "First"), rule_json("d", "Second")})}}}});
    const auto result = refresh_privacy_rules(ctx_, server_->url(), token_);
    ASSERT_TRUE(result) << result.error();
    // The count is that of the list received, 2, although the store ends up with a single row.
    EXPECT_EQ(result->count, 2);
    // Both rules have the id "d"; the later one replaces the earlier in the store, while the cache
    // keeps both in order.
    EXPECT_EQ(stored_rules(), (std::vector<PrivacyRule>{rule("d", "Second")}));
    EXPECT_EQ(cached_rules(), (std::vector<PrivacyRule>{rule("d", "First"), rule("d", "Second")}));
}

TEST_F(PrivacyRefresh, AFailedStoreWriteLeavesStoreAndCacheAsBefore) {
    {
        // Released at the end of the block, before the refresh needs the connection.
        auto lock = ctx_.db.lock();
        // Makes each insert into the rule table fail, while reads and deletions still work.
        ASSERT_TRUE(lock.conn().exec("CREATE TRIGGER refuse_rules BEFORE INSERT ON privacy_rules "
                                     "BEGIN SELECT RAISE(ABORT, 'rules are read-only here'); END;"));
    }
    // The database's own message is passed on as it is, without the sentence about the rules
    // staying in force.
    EXPECT_EQ(error_of(refresh_privacy_rules(ctx_, server_->url(), token_)), "rules are read-only here");
    // Any old row removed before the failed insert has to be back, and the cache must not have
    // received the new list.
    expect_unchanged();
}

TEST_F(PrivacyRefresh, ARedirectToAnotherPortGetsNoAuthorizationHeader) {
    SyncServerProcess other(testing::sync_server_script());
    server_->fault({{"path", kRulesPath}, {"redirect", other.url() + kRulesPath}});
    // The redirect is followed, but without the token, so the 401 in the text is the other
    // server's answer.
    EXPECT_EQ(error_of(refresh_privacy_rules(ctx_, server_->url(), token_)),
              "Could not refresh privacy rules (401)." + kStay);
    const json there = other.requests();
    ASSERT_EQ(there.size(), 1u);
    EXPECT_EQ(there[0].at("path"), kRulesPath);
    EXPECT_FALSE(there[0].at("headers").contains("authorization"));
    expect_unchanged();
}

TEST_F(PrivacyRefresh, WhileOneRefreshWaitsOtherTasksAndASecondRefreshFinish) {
    TaskPool pool;
    // The first refresh is held at the server and then answers list A; the
    // second, unhindered, gets the server's list B.
    const std::vector<PrivacyRule> list_a{rule("a", "Alpha")};
    // The fault serves one request only, which leaves the second refresh with the normal answer.
    server_->fault({{"path", kRulesPath},
                    {"delayMs", 120000},
                    {"body", {{"rules", json::array({rule_json("a", "Alpha")})}}}});
    ReplyBox first, second;
    // The loop after this call waits until the request is at the server; otherwise the second
    // refresh could use up the delayed answer.
    refresh_privacy_rules_on(pool, ctx_, server_->url(), token_, [&](Result<PrivacyStatus> r) { first.put(std::move(r)); });
    while (server_->requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    // An unrelated task has to finish while the first refresh is still waiting, so a waiting
    // refresh must not hold up the pool.
    ReplyBox other_work;
    ASSERT_TRUE(pool.submit([&] { other_work.put(PrivacyStatus{}); }));
    EXPECT_TRUE(other_work.take());
    refresh_privacy_rules_on(pool, ctx_, server_->url(), token_, [&](Result<PrivacyStatus> r) { second.put(std::move(r)); });
    const auto second_result = second.take();
    ASSERT_TRUE(second_result) << second_result.error();
    EXPECT_EQ(second_result->count, 2);
    // Fixes the order of the commits: list B is already in place and list A is still to come.
    EXPECT_EQ(first.count(), 0);  // still waiting for the server

    // Ends the delay early. The server would hold the answer for 120 seconds, twice as long as
    // take() waits.
    server_->control("POST", "/release");
    const auto first_result = first.take();
    ASSERT_TRUE(first_result) << first_result.error();
    EXPECT_EQ(first_result->count, 1);
    // The counts are read after the shutdown so that a late second reply would show in them.
    pool.shutdown();
    EXPECT_EQ(first.count(), 1);
    EXPECT_EQ(second.count(), 1);
    // The later commit wins in the store and the cache alike.
    EXPECT_EQ(stored_rules(), list_a);
    EXPECT_EQ(cached_rules(), list_a);
}

TEST_F(PrivacyRefresh, StoppingThePoolEndsAWaitingRefreshWithOneReplyAndNoChange) {
    // Held by pointer so that the test can destroy the pool before it counts the replies.
    auto pool = std::make_unique<TaskPool>(1);
    server_->fault({{"path", kRulesPath}, {"delayMs", 120000}});
    ReplyBox during, after;
    refresh_privacy_rules_on(*pool, ctx_, server_->url(), token_, [&](Result<PrivacyStatus> r) { during.put(std::move(r)); });
    while (server_->requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The server is still holding its answer, so the reply has to come from the shutdown cutting
    // the request short; it reads like any unreachable server.
    pool->shutdown();
    const std::string unreachable = "Could not reach " + server_->url() + " to refresh privacy rules." + kStay;
    EXPECT_EQ(error_of(during.take()), unreachable);
    // A pool that takes no more tasks answers at once, without a request.
    refresh_privacy_rules_on(*pool, ctx_, server_->url() + "/", token_, [&](Result<PrivacyStatus> r) { after.put(std::move(r)); });
    EXPECT_EQ(error_of(after.take()), unreachable);
    // Counting after the pool is gone also catches a reply given during its destruction.
    pool.reset();
    EXPECT_EQ(during.count(), 1);
    EXPECT_EQ(after.count(), 1);
    EXPECT_EQ(server_->requests().size(), 1u);
    // Lets the server finish with the held request; the rules must still be the old ones
    // afterwards.
    server_->control("POST", "/release");
    expect_unchanged();
}

TEST(PrivacyRefreshOrigin, DefaultsToTheBuildSetting) {
    // A context that nobody has filled in accepts the origin set at build time; the fixture above
    // replaces that value.
    EXPECT_EQ(PrivacyRefreshContext{}.expected_origin, KELVARA_SERVER_ORIGIN);
    EXPECT_EQ(normalise_api_url(" https://a.example/// "), "https://a.example");
    // A path may follow the origin, but a character that lengthens the host makes it another
    // origin.
    EXPECT_TRUE(is_expected_origin("https://a.example/x", "https://a.example"));
    EXPECT_FALSE(is_expected_origin("https://a.examplex", "https://a.example"));
}

}  // namespace
}  // namespace kelvara
