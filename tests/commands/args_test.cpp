#include "commands/args.h"
#include "records/json_forms.h"
#include "records/snapshot_text.h"

#include <gtest/gtest.h>

#include <functional>

namespace kelvara {
namespace {

using nlohmann::json;

template <class T>
std::string outcome(const Result<T>& taken) {
    if (!taken) return taken.error();
    if constexpr (std::is_same_v<T, std::optional<TraySnapshot>>) {
        return "ok " + testing::snapshot_text(*taken);
    } else {
        return "ok " + to_json_text(*taken);
    }
}

using Taker = std::function<std::string(const CommandArgs&)>;

template <class Kind>
Taker taker() {
    return [](const CommandArgs& args) { return outcome(Kind{"k"}.take(args)); };
}

std::string invalid(const std::string& reason) { return "invalid args `k` for command `cmd`: " + reason; }
const std::string kMissing = "command cmd missing required key k";

struct Row {
    const char* kind;
    Taker take;
    std::string wrong_kind;  // a value of a JSON kind this argument never takes
    std::string good;        // a value it takes
    // Outcomes for: missing, null, wrong kind, 5.0, 1e2, -1, 2^63, 2^64-1, good
    std::array<std::string, 9> expected;
};

TEST(Args, EveryKindOverTheValuesThatTripReaders) {
    const std::vector<std::string> columns = {"", "null", "", "5.0", "1e2", "-1", "9223372036854775808",
                                              "18446744073709551615", ""};
    const auto number_not = [](const std::string& expected) {
        return std::array<std::string, 5>{invalid("invalid type: floating point `5.0`, expected " + expected),
                                          invalid("invalid type: floating point `100.0`, expected " + expected),
                                          invalid("invalid type: integer `-1`, expected " + expected),
                                          invalid("invalid type: integer `9223372036854775808`, expected " + expected),
                                          invalid("invalid type: integer `18446744073709551615`, expected " + expected)};
    };
    const auto row = [&](const char* kind, Taker take, std::string wrong, std::string good, std::string missing,
                         std::string null, std::string wrong_out, std::array<std::string, 5> numbers,
                         std::string good_out) {
        return Row{kind, std::move(take), std::move(wrong), std::move(good),
                   {std::move(missing), std::move(null), std::move(wrong_out), numbers[0], numbers[1], numbers[2],
                    numbers[3], numbers[4], std::move(good_out)}};
    };
    const std::vector<Row> rows = {
        row("text", taker<arg::Text>(), "true", R"("a b ")", kMissing, invalid("invalid type: null, expected a string"),
            invalid("invalid type: boolean `true`, expected a string"), number_not("a string"), R"(ok "a b ")"),
        row("optional text", taker<arg::OptionalText>(), "[]", R"("")", "ok null", "ok null",
            invalid("invalid type: sequence, expected a string"), number_not("a string"), R"(ok "")"),
        row("optional integer", taker<arg::OptionalInteger>(), R"("5")", "-9223372036854775808", "ok null", "ok null",
            invalid("invalid type: string, expected i64"),
            {invalid("invalid type: floating point `5.0`, expected i64"),
             invalid("invalid type: floating point `100.0`, expected i64"), "ok -1",
             invalid("invalid value: integer `9223372036854775808`, expected i64"),
             invalid("invalid value: integer `18446744073709551615`, expected i64")},
            "ok -9223372036854775808"),
        row("optional count", taker<arg::OptionalCount>(), "false", "0", "ok null", "ok null",
            invalid("invalid type: boolean `false`, expected u64"),
            {invalid("invalid type: floating point `5.0`, expected u64"),
             invalid("invalid type: floating point `100.0`, expected u64"),
             invalid("invalid value: integer `-1`, expected u64"), "ok 9223372036854775808",
             "ok 18446744073709551615"},
            "ok 0"),
        row("flag", taker<arg::Flag>(), R"("true")", "false", kMissing, invalid("invalid type: null, expected a boolean"),
            invalid("invalid type: string, expected a boolean"), number_not("a boolean"), "ok false"),
        row("id list", taker<arg::IdList>(), R"(["a",1])", R"(["a","b"])", kMissing,
            invalid("invalid type: null, expected a sequence"), invalid("invalid type: integer `1`, expected a string"),
            number_not("a sequence"), R"(ok ["a","b"])"),
        row("project list", taker<arg::ProjectList>(), R"({"id":"p","name":"n"})", R"([["p","n"]])", kMissing,
            invalid("invalid type: null, expected a sequence"), invalid("invalid type: map, expected a sequence"),
            number_not("a sequence"), R"(ok [{"id":"p","name":"n","color":null,"archived":false,"createdAt":null}])"),
        row("rule list", taker<arg::RuleList>(), R"([{"ruleType":"app"}])", "[]", kMissing,
            invalid("invalid type: null, expected a sequence"), invalid("missing field `matchValue`"),
            number_not("a sequence"), "ok []"),
        row("optional rule list", taker<arg::OptionalRuleList>(), R"("app")", R"([["app","x"]])", "ok null", "ok null",
            invalid("invalid type: string, expected a sequence"), number_not("a sequence"),
            R"(ok [{"ruleType":"app","matchValue":"x"}])"),
        row("optional snapshot", taker<arg::OptionalSnapshot>(), "true", R"({"pulse":5})", "ok null", "ok null",
            invalid("invalid type: boolean `true`, expected struct TraySnapshot"), number_not("struct TraySnapshot"),
            R"(ok {"pulse":5,"pulseFetchedAt":null,"focusPlannedMinutes":null,"lastSync":null,"signedIn":false,"registered":false})"),
    };
    for (const Row& r : rows) {
        for (std::size_t c = 0; c < columns.size(); ++c) {
            std::string value = columns[c];
            if (c == 2) value = r.wrong_kind;
            if (c == 8) value = r.good;
            const json arguments = json::parse(value.empty() ? "{}" : R"({"other":1,"k":)" + value + "}");
            std::string expected = r.expected[c];
            EXPECT_EQ(r.take(CommandArgs("cmd", arguments)), expected)
                << r.kind << " with " << (value.empty() ? "the key missing" : value);
        }
        // A byte payload in place of an argument object refuses every kind, optional ones too.
        EXPECT_EQ(r.take(CommandArgs::bytes_payload("cmd")),
                  "command cmd expected a value for key k but the IPC call used a bytes payload")
            << r.kind;
    }
}

TEST(Args, KeysAreExactAndOnlyObjectsHaveKeys) {
    const json upper = json::parse(R"({"Limit":3,"limit ":4})");
    EXPECT_EQ(take_optional_integer(CommandArgs("list_activity", upper), "limit").value(), std::nullopt);
    for (const char* not_object : {R"([{"id":"x"}])", R"("id")", "5", "null"}) {
        const json arguments = json::parse(not_object);
        const CommandArgs args("start_timer", arguments);
        EXPECT_EQ(take_text(args, "id").error(), "command start_timer missing required key id") << not_object;
        EXPECT_EQ(take_optional_text(args, "projectId").value(), std::nullopt) << not_object;
    }
    // Texts are taken as sent: no trimming, no normalisation.
    const json spaced = json::parse(R"({"key":"  sync_token\n"})");
    EXPECT_EQ(take_text(CommandArgs("secret_get", spaced), "key").value(), "  sync_token\n");
}

TEST(Args, ValuesAreTakenInOrderAndTheFirstFailureWins) {
    const json both_bad = json::parse(R"({"blocklist":5,"plannedMinutes":"x"})");
    const auto taken = take_args(CommandArgs("start_focus", both_bad), arg::Text{"id"}, arg::OptionalRuleList{"blocklist"},
                                 arg::OptionalInteger{"plannedMinutes"}, arg::OptionalText{"deviceId"});
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error(), "command start_focus missing required key id");

    const json second_bad = json::parse(R"({"id":"s1","blocklist":5,"plannedMinutes":"x"})");
    const auto second = take_args(CommandArgs("start_focus", second_bad), arg::Text{"id"},
                                  arg::OptionalRuleList{"blocklist"}, arg::OptionalInteger{"plannedMinutes"});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "invalid args `blocklist` for command `start_focus`: invalid type: integer `5`, expected a sequence");

    const json good = json::parse(R"({"id":"s1","plannedMinutes":25,"ignored":{"deep":[1,2]}})");
    const auto ok = take_args(CommandArgs("start_focus", good), arg::Text{"id"}, arg::OptionalRuleList{"blocklist"},
                              arg::OptionalInteger{"plannedMinutes"}, arg::OptionalText{"deviceId"});
    ASSERT_TRUE(ok) << ok.error();
    const auto& [id, blocklist, planned, device] = *ok;
    EXPECT_EQ(id, "s1");
    EXPECT_EQ(blocklist, std::nullopt);
    EXPECT_EQ(planned, 25);
    EXPECT_EQ(device, std::nullopt);
}

TEST(Args, RecordReasonsReachTheInvalidArgsText) {
    const json projects = json::parse(R"({"projects":[["p1"]]})");
    EXPECT_EQ(take_project_list(CommandArgs("replace_projects_cache", projects), "projects").error(),
              "invalid args `projects` for command `replace_projects_cache`: invalid length 1, expected struct "
              "Project with 5 elements");
    const json pulse = json::parse(R"({"snapshot":{"pulse":72.5}})");
    EXPECT_EQ(take_optional_snapshot(CommandArgs("update_tray", pulse), "snapshot").error(),
              "invalid args `snapshot` for command `update_tray`: invalid type: floating point `72.5`, expected i64");
    EXPECT_EQ(state_error("get_tracking_status"),
              "shared state not registered for field `state` on command `get_tracking_status`");
}

}  // namespace
}  // namespace kelvara
