/*
 * Runs bearer_get against a separate server process and judges it from both ends: by the reply it
 * returns and by the requests the server has recorded. The fixture seeds one user with one rule,
 * so token_ is a credential that the server accepts for kRules. A test queues faults for a path to
 * change how the server answers, makes the call, then compares. The UrlOrigin test at the end
 * needs no server, as url_origin works on text alone.
 */
#include "sync/bearer_get.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "testing/sync_server_process.h"

namespace kelvara {
namespace {

using nlohmann::json;
using testing::SyncServerProcess;

const std::string kRules = "/api/v1/privacy/rules";

class BearerGet : public testing::SyncServerTest {
protected:
    void SetUp() override {
        SyncServerTest::SetUp();
        token_ = server_->seed_user({{"email", "ann@example.org"},
                                     {"rules", json::array({{{"id", "r1"},
                                                             {"ruleType", "app"},
                                                             {"matchValue", "x"},
                                                             {"mode", "never_record"}}})}});
    }

    std::string token_;
};

TEST_F(BearerGet, SendsTheBearerTokenAndReadsTheWholeBody) {
    const BearerGetReply reply = bearer_get(server_->url() + kRules, token_);
    EXPECT_TRUE(reply.reached);
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(reply.body_complete);
    EXPECT_EQ(json::parse(reply.body).at("rules").size(), 1u);
    const json seen = server_->requests();
    // Reading a const json array past its end is undefined, so a wrong count has to stop the test
    // before seen[0] is used.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].at("headers").at("authorization"), "Bearer " + token_);
    EXPECT_EQ(seen[0].at("headers").at("accept"), "*/*");
}

TEST_F(BearerGet, RefusesControlCharactersWithoutARequest) {
    // One input per place and kind: CR LF in the token, NUL inside the token, a newline ending the
    // URL, DEL inside the URL. The explicit length 6 keeps the NUL and what follows it; without a
    // length the string would end at "tok".
    for (const auto& [url, token] : std::vector<std::pair<std::string, std::string>>{
             {server_->url() + kRules, token_ + "\r\nX-Injected: 1"},
             {server_->url() + kRules, std::string("tok\0en", 6)},
             {server_->url() + kRules + "\n", token_},
             {server_->url() + "/\x7f" + kRules, token_}}) {
        EXPECT_FALSE(bearer_get(url, token).reached);
    }
    // A failed connection would also give reached == false; only the empty log shows that nothing
    // was sent.
    EXPECT_TRUE(server_->requests().empty());
}

TEST_F(BearerGet, FollowsSameOriginRedirectsWithTheTokenUpToTheBound) {
    server_->fault({{"path", kRules}, {"redirect", kRules + "?moved=1"}, {"status", 308}});
    BearerGetReply reply = bearer_get(server_->url() + kRules, token_);
    EXPECT_EQ(reply.status, 200);
    json seen = server_->requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].at("path"), kRules + "?moved=1");
    EXPECT_EQ(seen[1].at("headers").at("authorization"), "Bearer " + token_);

    // Eleven redirects in a row are one too many: no reply status counts.
    server_->fault({{"path", kRules}, {"redirect", kRules}, {"times", 11}});
    EXPECT_FALSE(bearer_get(server_->url() + kRules, token_).reached);
    // Drops whatever the refused chain may have left queued, so that exactly ten redirects are
    // counted below.
    server_->control("DELETE", "/faults");
    // Ten is the last number allowed: requests one to ten are redirected and the eleventh gets the
    // list.
    server_->fault({{"path", kRules}, {"redirect", kRules}, {"times", 10}});
    EXPECT_EQ(bearer_get(server_->url() + kRules, token_).status, 200);
}

TEST_F(BearerGet, ARedirectToAnotherOriginLosesTheTokenForGood) {
    SyncServerProcess other(testing::sync_server_script());
    const std::string other_token = other.seed_user({{"email", "ann@example.org"}});
    // Away to another port, then back again: neither of the later hops is
    // sent the token.
    server_->fault({{"path", kRules}, {"redirect", other.url() + "/hop"}});
    other.fault({{"path", "/hop"}, {"redirect", server_->url() + kRules}});
    const BearerGetReply reply = bearer_get(server_->url() + kRules, token_);
    // The status is that of the last hop, back at the first server, which refuses the request
    // because the token was not restored.
    EXPECT_EQ(reply.status, 401);
    const json here = server_->requests();
    ASSERT_EQ(here.size(), 2u);
    EXPECT_TRUE(here[0].at("headers").contains("authorization"));
    EXPECT_FALSE(here[1].at("headers").contains("authorization"));
    const json there = other.requests();
    ASSERT_EQ(there.size(), 1u);
    EXPECT_FALSE(there[0].at("headers").contains("authorization"));

    // Only http and https are followed.
    server_->fault({{"path", kRules}, {"redirect", "file:///etc/passwd"}});
    EXPECT_FALSE(bearer_get(server_->url() + kRules, token_).reached);
}

TEST_F(BearerGet, BoundsTheBodyAndTellsAnIncompleteOneApart) {
    // The body is valid JSON of 65,536 spaces plus 12 characters, against a limit of 16,384 bytes,
    // so only its size can make it incomplete.
    server_->fault({{"path", kRules}, {"body", std::string(64 * 1024, ' ') + "{\"rules\":[]}"}});
    HttpLimits small;
    small.max_body_bytes = 16 * 1024;
    BearerGetReply reply = bearer_get(server_->url() + kRules, token_, small);
    EXPECT_TRUE(reply.reached);
    EXPECT_EQ(reply.status, 200);
    EXPECT_FALSE(reply.body_complete);

    // The connection breaks after the status has arrived, so reached stays true and body_complete
    // alone tells the cut. With drop set to true, further down, no status arrives at all.
    server_->fault({{"path", kRules}, {"drop", "mid-body"}, {"body", R"({"rules":[{"id":"a"}]})"}});
    reply = bearer_get(server_->url() + kRules, token_);
    EXPECT_TRUE(reply.reached);
    EXPECT_FALSE(reply.body_complete);

    server_->fault({{"path", kRules}, {"drop", true}});
    EXPECT_FALSE(bearer_get(server_->url() + kRules, token_).reached);
}

TEST_F(BearerGet, ASlowServerIsGivenUpOnAtTheTimeoutOrWhenCancelled) {
    HttpLimits quick;
    quick.total_timeout = std::chrono::milliseconds(300);
    server_->fault({{"path", kRules}, {"delayMs", 20000}});
    EXPECT_FALSE(bearer_get(server_->url() + kRules, token_, quick).reached);

    std::atomic<bool> cancel{false};
    // The request that timed out above is still in the log, so the canceller waits for a count of
    // 2, not 1.
    server_->fault({{"path", kRules}, {"delayMs", 20000}});
    std::thread canceller([&] {
        // Cancel once the request has reached the server.
        while (server_->requests().size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        cancel = true;
    });
    EXPECT_FALSE(bearer_get(server_->url() + kRules, token_, {}, &cancel).reached);
    // The thread uses cancel by reference, and destroying a std::thread that was not joined ends
    // the program.
    canceller.join();
}

TEST(UrlOrigin, ComparesSchemeHostAndEffectivePort) {
    // Scheme and host are compared without regard to case, and a missing port equals the scheme's
    // default, 80 for http and 443 for https.
    EXPECT_EQ(url_origin("http://Example.ORG/a"), url_origin("HTTP://example.org:80/b"));
    EXPECT_EQ(url_origin("https://example.org/"), url_origin("https://example.org:443"));
    EXPECT_NE(url_origin("https://example.org"), url_origin("http://example.org"));
    EXPECT_NE(url_origin("http://127.0.0.1:3000"), url_origin("http://127.0.0.1:3001"));
    EXPECT_FALSE(url_origin("no scheme here").has_value());
}

}  // namespace
}  // namespace kelvara
