#include "records/json_forms.h"
#include "records/json_readers.h"
#include "snapshot_text.h"

#include <gtest/gtest.h>

namespace kelvara {
namespace {

enum class Reader { Projects, Rules, Snapshot, EnvelopeText, BlocklistText };

template <class T>
std::string outcome(const Result<T>& read) {
    return read ? "ok " + to_json_text(*read) : "error " + read.error();
}

// The reader's outcome: "ok " and the record written back, or "error " and the text.
std::string run(Reader reader, const std::string& input) {
    switch (reader) {
        case Reader::Projects: return outcome(read_project_list(nlohmann::json::parse(input)));
        case Reader::Rules: return outcome(read_focus_rule_list(nlohmann::json::parse(input)));
        case Reader::Snapshot: {
            const auto read = read_optional_tray_snapshot(nlohmann::json::parse(input));
            return read ? "ok " + testing::snapshot_text(*read) : "error " + read.error();
        }
        case Reader::EnvelopeText: return outcome(read_rules_envelope_text(input));
        case Reader::BlocklistText: return outcome(read_focus_rules_text(input));
    }
    return "unknown reader";
}

struct Case {
    Reader reader;
    std::string input;
    std::string expected;
};

const std::string kRule = R"({"id":"r1","userId":"u1","ruleType":"app","matchValue":"Bank","mode":"never_record","createdAt":"t"})";
const std::string kRuleOut = R"({"id":"r1","userId":"u1","ruleType":"app","matchValue":"Bank","mode":"never_record","createdAt":"t"})";
const std::string kSparseRuleOut = R"({"id":"r1","userId":null,"ruleType":"app","matchValue":"Bank","mode":"never_record","createdAt":null})";

std::string nested(int depth) { return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']'); }

TEST(JsonReaders, StrictReadingOfEveryRecord) {
    using enum Reader;
    const std::vector<Case> cases = {
        // Project: extra keys dropped, defaults, kinds never converted, both forms.
        {Projects, R"([{"id":"p1","name":"A","color":"#fff","archived":true,"createdAt":"t","workspaceId":"w","x":{"y":[1]}}])",
         R"(ok [{"id":"p1","name":"A","color":"#fff","archived":true,"createdAt":"t"}])"},
        {Projects, R"([{"name":"A","id":"p1"}])", R"(ok [{"id":"p1","name":"A","color":null,"archived":false,"createdAt":null}])"},
        {Projects, R"([{"id":"p1","name":"A","color":null,"createdAt":null}])",
         R"(ok [{"id":"p1","name":"A","color":null,"archived":false,"createdAt":null}])"},
        {Projects, R"([{"id":"p1","name":"A","archived":1}])", "error invalid type: integer `1`, expected a boolean"},
        {Projects, R"([{"id":"p1","name":"A","archived":null}])", "error invalid type: null, expected a boolean"},
        {Projects, R"([{"id":"p1","name":"A","archived":"true"}])", "error invalid type: string, expected a boolean"},
        {Projects, R"([{"id":7,"name":"A"}])", "error invalid type: integer `7`, expected a string"},
        {Projects, R"([{"color":"x"}])", "error missing field `id`"},
        {Projects, R"([{"id":"p1","name":"A","ID":5}])", R"(ok [{"id":"p1","name":"A","color":null,"archived":false,"createdAt":null}])"},
        {Projects, R"([["p1","A"]])", R"(ok [{"id":"p1","name":"A","color":null,"archived":false,"createdAt":null}])"},
        {Projects, R"([["p1","A","#0f0",true,"t"]])", R"(ok [{"id":"p1","name":"A","color":"#0f0","archived":true,"createdAt":"t"}])"},
        {Projects, R"([["p1"]])", "error invalid length 1, expected struct Project with 5 elements"},
        {Projects, R"([["p1","A",null,false,null,6]])", "error invalid length 6, expected fewer elements in array"},
        {Projects, R"([{"id":"p1","name":"A"},5])", "error invalid type: integer `5`, expected struct Project"},
        {Projects, "null", "error invalid type: null, expected a sequence"},
        {Projects, R"({"id":"p1","name":"A"})", "error invalid type: map, expected a sequence"},
        {Projects, "[]", "ok []"},
        // FocusRule.
        {Rules, R"([{"ruleType":"app","matchValue":"Slack","note":1},["domain","x.org"]])",
         R"(ok [{"ruleType":"app","matchValue":"Slack"},{"ruleType":"domain","matchValue":"x.org"}])"},
        {Rules, R"([{"ruleType":"app"}])", "error missing field `matchValue`"},
        {Rules, R"([["app"]])", "error invalid length 1, expected struct FocusRule with 2 elements"},
        {Rules, R"([["app","x","y"]])", "error invalid length 3, expected fewer elements in array"},
        {Rules, R"([{"ruleType":"app","matchValue":true}])", "error invalid type: boolean `true`, expected a string"},
        {Rules, R"(["app"])", "error invalid type: string, expected struct FocusRule"},
        // TraySnapshot: every field has a default; integers by the 64-bit rule.
        {Snapshot, "{}", R"(ok {"pulse":null,"pulseFetchedAt":null,"focusPlannedMinutes":null,"lastSync":null,"signedIn":false,"registered":false})"},
        {Snapshot, "[]", R"(ok {"pulse":null,"pulseFetchedAt":null,"focusPlannedMinutes":null,"lastSync":null,"signedIn":false,"registered":false})"},
        {Snapshot, "null", "ok null"},
        {Snapshot, R"({"pulse":72})", R"(ok {"pulse":72,"pulseFetchedAt":null,"focusPlannedMinutes":null,"lastSync":null,"signedIn":false,"registered":false})"},
        {Snapshot, R"({"pulse":null,"Pulse":5})", R"(ok {"pulse":null,"pulseFetchedAt":null,"focusPlannedMinutes":null,"lastSync":null,"signedIn":false,"registered":false})"},
        {Snapshot, R"({"pulse":72.5})", "error invalid type: floating point `72.5`, expected i64"},
        {Snapshot, R"({"pulse":25.0})", "error invalid type: floating point `25.0`, expected i64"},
        {Snapshot, R"({"pulse":1e2})", "error invalid type: floating point `100.0`, expected i64"},
        {Snapshot, R"({"pulse":"72"})", "error invalid type: string, expected i64"},
        {Snapshot, R"({"pulse":-9223372036854775808,"focusPlannedMinutes":9223372036854775807})",
         R"(ok {"pulse":-9223372036854775808,"pulseFetchedAt":null,"focusPlannedMinutes":9223372036854775807,"lastSync":null,"signedIn":false,"registered":false})"},
        {Snapshot, R"({"pulse":9223372036854775808})", "error invalid value: integer `9223372036854775808`, expected i64"},
        {Snapshot, R"({"pulse":18446744073709551615})", "error invalid value: integer `18446744073709551615`, expected i64"},
        {Snapshot, R"({"pulse":-9223372036854775809})", "error invalid type: floating point `-9.223372036854776e+18`, expected i64"},
        {Snapshot, R"({"signedIn":null})", "error invalid type: null, expected a boolean"},
        {Snapshot, R"({"registered":1})", "error invalid type: integer `1`, expected a boolean"},
        {Snapshot, R"([80,"a",30,"b",true,true])", R"(ok {"pulse":80,"pulseFetchedAt":"a","focusPlannedMinutes":30,"lastSync":"b","signedIn":true,"registered":true})"},
        {Snapshot, R"([80,"a"])", R"(ok {"pulse":80,"pulseFetchedAt":"a","focusPlannedMinutes":null,"lastSync":null,"signedIn":false,"registered":false})"},
        {Snapshot, R"([80,"a",30,"b",true,true,0])", "error invalid length 7, expected fewer elements in array"},
        {Snapshot, R"("x")", "error invalid type: string, expected struct TraySnapshot"},
        {Snapshot, "5", "error invalid type: integer `5`, expected struct TraySnapshot"},
        // RulesEnvelope text from the server.
        {EnvelopeText, R"({"rules":[]})", "ok []"},
        {EnvelopeText, " \t\r\n{\"rules\":[" + kRule + "]} \t\r\n", "ok [" + kRuleOut + "]"},
        {EnvelopeText, R"({"rules":[{"id":"r1","userId":null,"ruleType":"app","matchValue":"Bank","mode":"never_record"}],"total":1})",
         "ok [" + kSparseRuleOut + "]"},
        {EnvelopeText, R"({"rules":[{"id":"r1","ruleType":"app","matchValue":"Bank","mode":"never_record"}]})",
         "ok [" + kSparseRuleOut + "]"},
        {EnvelopeText, R"([[["r1",null,"app","Bank","never_record"]]])", "ok [" + kSparseRuleOut + "]"},
        {EnvelopeText, R"([[["r1","u1","app","Bank","never_record","t"]]])", "ok [" + kRuleOut + "]"},
        {EnvelopeText, R"([[["r1","u1"]]])", "error invalid length 2, expected struct PrivacyRule with 6 elements"},
        {EnvelopeText, R"([])", "error invalid length 0, expected struct RulesEnvelope with 1 element"},
        {EnvelopeText, R"([[],[]])", "error trailing elements after the 1 fields of struct RulesEnvelope"},
        {EnvelopeText, R"({"rules":null})", "error invalid type: null, expected a sequence"},
        {EnvelopeText, R"({"data":[]})", "error missing field `rules`"},
        {EnvelopeText, R"("rules")", "error invalid type: string, expected struct RulesEnvelope"},
        {EnvelopeText, R"({"rules":[{"id":"r1","ruleType":"app","matchValue":"Bank"}]})", "error missing field `mode`"},
        {EnvelopeText, R"({"rules":[{"id":1,"ruleType":"app","matchValue":"Bank","mode":"m"}]})",
         "error invalid type: integer `1`, expected a string"},
        {EnvelopeText, R"({"rules":[],"rules":[]})", "error duplicate field `rules`"},
        {EnvelopeText, R"({"rules":[{"id":"a","id":"b","ruleType":"app","matchValue":"Bank","mode":"m"}]})",
         "error duplicate field `id`"},
        // A key this reader does not know may come twice, at any depth, and is skipped.
        {EnvelopeText, R"({"x":{"id":1,"id":2},"x":5,"rules":[)" + kRule + "]}", "ok [" + kRuleOut + "]"},
        {EnvelopeText, R"({"rules":[]} x)",
         "error parse error at line 1, column 14: syntax error while parsing value - invalid literal; expected end of input"},
        {EnvelopeText, R"({"rules":[]}{})",
         "error parse error at line 1, column 13: syntax error while parsing value - unexpected '{'; expected end of input"},
        {EnvelopeText, "{\"rules\":[]}\f", "error parse error at line 1, column 13: syntax error while parsing value - invalid literal; expected end of input"},
        {EnvelopeText, std::string("{\"rules\":[]}\0junk", 17), "error syntax error at byte 13: NUL byte in JSON text"},
        {EnvelopeText, "\xEF\xBB\xBF{\"rules\":[]}", "error syntax error at line 1, column 1: byte-order mark before the JSON value"},
        {EnvelopeText, R"({"rules":[)", "error parse error at line 1, column 11: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"},
        {EnvelopeText, "", "error parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"},
        {EnvelopeText, R"({"n":1e400,"rules":[]})", "error number overflow parsing '1e400'"},
        {EnvelopeText, "{\"x\":\"\xFF\",\"rules\":[]}", "error parse error at line 1, column 7: syntax error while parsing value - invalid string: ill-formed UTF-8 byte"},
        {EnvelopeText, R"({"x":)" + nested(127) + R"(,"rules":[]})", "ok []"},
        {EnvelopeText, R"({"x":)" + nested(128) + R"(,"rules":[]})", "error JSON nested deeper than 128 levels"},
        // The stored blocklist text.
        {BlocklistText, "[]", "ok []"},
        {BlocklistText, R"([{"ruleType":"app","matchValue":"Slack"},["domain","x.org"]])",
         R"(ok [{"ruleType":"app","matchValue":"Slack"},{"ruleType":"domain","matchValue":"x.org"}])"},
        {BlocklistText, R"([["app","x","y"]])", "error trailing elements after the 2 fields of struct FocusRule"},
        {BlocklistText, R"([{"ruleType":"a","ruleType":"b","matchValue":"c"}])", "error duplicate field `ruleType`"},
        {BlocklistText, R"({"ruleType":"app","matchValue":"Slack"})", "error invalid type: map, expected a sequence"},
        {BlocklistText, "null", "error invalid type: null, expected a sequence"},
        {BlocklistText, "[] []", "error parse error at line 1, column 4: syntax error while parsing value - unexpected '['; expected end of input"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run(c.reader, c.input), c.expected) << "input: " << c.input;
    }
}

TEST(JsonReaders, OversizedTextIsRefusedBeforeParsing) {
    const std::string largest = "[" + std::string(kMaxJsonTextBytes - 2, ' ') + "]";
    EXPECT_TRUE(read_focus_rules_text(largest));
    const auto read = read_focus_rules_text(largest + " ");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "JSON text longer than 4194304 bytes");
}

}  // namespace
}  // namespace kelvara
