#include <gtest/gtest.h>

#include "db/app_meta.h"
#include "db/privacy_rules.h"
#include "store_fixture.h"

namespace kelvara {
namespace {

using testing::at;

class AppMeta : public testing::StoreTest {};

TEST_F(AppMeta, GetPutAndMissingKeys) {
    auto missing = app_meta_get(conn_, "nothing");
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(*missing, std::nullopt);
    ASSERT_TRUE(app_meta_put(conn_, "k", "one").has_value());
    ASSERT_TRUE(app_meta_put(conn_, "k", "two").has_value());
    EXPECT_EQ(*app_meta_get(conn_, "k"), "two");
}

TEST_F(AppMeta, TrackingIsPausedOnlyByExactlyOne) {
    EXPECT_TRUE(is_tracking_enabled(conn_));
    ASSERT_TRUE(set_tracking_paused(conn_, true).has_value());
    EXPECT_EQ(text("SELECT value FROM app_meta WHERE key = 'tracking_paused'"), "1");
    EXPECT_FALSE(is_tracking_enabled(conn_));
    ASSERT_TRUE(set_tracking_paused(conn_, false).has_value());
    EXPECT_EQ(text("SELECT value FROM app_meta WHERE key = 'tracking_paused'"), "0");
    EXPECT_TRUE(is_tracking_enabled(conn_));

    for (const char* value : {"1 ", " 1", "true", "01", ""}) {
        SCOPED_TRACE(value);
        ASSERT_TRUE(app_meta_put(conn_, "tracking_paused", value).has_value());
        EXPECT_TRUE(is_tracking_enabled(conn_));
    }
}

TEST_F(AppMeta, AnUnreadableSwitchMeansTracking) {
    exec("INSERT OR REPLACE INTO app_meta (key, value) VALUES ('tracking_paused', X'31')");  // a blob, not text
    EXPECT_TRUE(is_tracking_enabled(conn_));
    exec("DROP TABLE app_meta");
    EXPECT_TRUE(is_tracking_enabled(conn_));
    EXPECT_FALSE(set_tracking_paused(conn_, true).has_value());
}

PrivacyRule rule(std::string id, std::optional<std::string> created, std::string value = "x") {
    return PrivacyRule{std::move(id), "user-1", "app", std::move(value), "never_record", std::move(created)};
}

class PrivacyRules : public testing::StoreTest {};

TEST_F(PrivacyRules, ANewStoreHasNoRulesAndNoRefreshTime) {
    EXPECT_TRUE(load_privacy_rules(conn_)->empty());
    EXPECT_EQ(*privacy_status(conn_), (PrivacyStatus{0, std::nullopt}));
}

TEST_F(PrivacyRules, ReplaceStoresTheListAndTheRefreshTime) {
    const Instant now = at("2025-05-02T10:00:00.1234567+00:00");
    auto first = replace_privacy_rules(conn_, {rule("a", "2025-05-01T08:00:00+00:00")}, now);
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(first->first, "2025-05-02T10:00:00.123456700+00:00");
    EXPECT_EQ(first->second, 1);

    // Duplicates: the later rule's values are stored, but every rule given counts.
    auto second = replace_privacy_rules(conn_, {rule("b", std::nullopt, "old"), rule("b", std::nullopt, "new")},
                                        at("2025-05-03T00:00:00Z"));
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(second->second, 2);
    auto rules = load_privacy_rules(conn_);
    ASSERT_EQ(rules->size(), 1u);
    EXPECT_EQ((*rules)[0].match_value, "new");
    EXPECT_EQ(*privacy_status(conn_), (PrivacyStatus{1, "2025-05-03T00:00:00+00:00"}));

    auto emptied = replace_privacy_rules(conn_, {}, at("2025-05-04T00:00:00Z"));
    ASSERT_TRUE(emptied.has_value());
    EXPECT_EQ(emptied->second, 0);
    EXPECT_EQ(*privacy_status(conn_), (PrivacyStatus{0, "2025-05-04T00:00:00+00:00"}));
}

TEST_F(PrivacyRules, LoadedNewestFirstThenUndatedThenById) {
    const std::vector<PrivacyRule> given = {
        rule("z-undated", std::nullopt),
        rule("m-may1", "2025-05-01T09:00:00+00:00"),
        rule("b-may2", "2025-05-02T09:00:00+00:00"),
        rule("a-may2", "2025-05-02T09:00:00+00:00"),
        PrivacyRule{"c", std::nullopt, "domain", "example.com", "never_sync", std::nullopt},
    };
    ASSERT_TRUE(replace_privacy_rules(conn_, given, at("2025-05-03T00:00:00Z")).has_value());
    auto rules = load_privacy_rules(conn_);
    ASSERT_TRUE(rules.has_value()) << rules.error();
    std::vector<std::string> ids;
    for (const auto& r : *rules) ids.push_back(r.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"a-may2", "b-may2", "m-may1", "c", "z-undated"}));
    EXPECT_EQ((*rules)[3], given[4]) << "every field round-trips, absent ones as none";
}

TEST_F(PrivacyRules, AFailedReplaceKeepsTheEarlierRulesAndTime) {
    ASSERT_TRUE(replace_privacy_rules(conn_, {rule("keep", std::nullopt)}, at("2025-01-01T00:00:00Z")).has_value());

    // A statement in the middle fails...
    exec("CREATE TEMP TRIGGER refuse_bad BEFORE INSERT ON privacy_rules WHEN NEW.id = 'bad'"
         " BEGIN SELECT RAISE(ABORT, 'injected failure'); END");
    auto failed = replace_privacy_rules(conn_, {rule("new", std::nullopt), rule("bad", std::nullopt)},
                                        at("2025-02-01T00:00:00Z"));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "injected failure");
    exec("DROP TRIGGER refuse_bad");

    // ...and the commit itself fails.
    make_commit_fail_after_write_to("privacy_rules");
    failed = replace_privacy_rules(conn_, {rule("new", std::nullopt)}, at("2025-03-01T00:00:00Z"));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "FOREIGN KEY constraint failed");

    auto rules = load_privacy_rules(conn_);
    ASSERT_EQ(rules->size(), 1u);
    EXPECT_EQ((*rules)[0].id, "keep");
    EXPECT_EQ(*privacy_status(conn_), (PrivacyStatus{1, "2025-01-01T00:00:00+00:00"}));
}

TEST_F(PrivacyRules, AnUnreadableRefreshTimeLeavesOnlyTheCount) {
    ASSERT_TRUE(replace_privacy_rules(conn_, {rule("a", std::nullopt)}, at("2025-01-01T00:00:00Z")).has_value());
    exec("UPDATE app_meta SET value = X'00' WHERE key = 'privacy_rules_refreshed_at'");
    EXPECT_EQ(*privacy_status(conn_), (PrivacyStatus{1, std::nullopt}));
}

TEST_F(PrivacyRules, AnUnreadableRowFailsTheLoad) {
    exec("INSERT INTO privacy_rules (id, rule_type, match_value, mode) VALUES ('a', 'app', X'00', 'never_record')");
    auto rules = load_privacy_rules(conn_);
    ASSERT_FALSE(rules.has_value());
    EXPECT_EQ(rules.error(), "Invalid column type Blob at index: 3, name: match_value");
}

}  // namespace
}  // namespace kelvara
