// The page polls every 2 seconds; the largest regular reply is list_activity with
// 40 blocks. The refresh reads the server's whole rule list in one go.
#include <benchmark/benchmark.h>

#include "commands/args.h"
#include "records/json_forms.h"
#include "records/json_readers.h"

namespace {

using namespace kelvara;

// The title holds quotation marks, which must be escaped, and a dash of several bytes in UTF-8, so
// the writer meets more than plain ASCII.
void BM_WriteActivityList40(benchmark::State& state) {
    std::vector<ActivityBlock> blocks(40, ActivityBlock{"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b", "Firefox",
                                                        "Kelvara Time \"docs\" – Mozilla Firefox", "firefox",
                                                        "2026-03-01T09:00:00Z", "2026-03-01T09:05:00Z", 300, false,
                                                        std::nullopt});
    for (auto _ : state) {
        // A fresh string each time, so the growth of the buffer is measured too.
        std::string out;
        write_json(out, blocks);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_WriteActivityList40);

// The argument is the number of rules, 10 or 1000. The text is written once, before the loop, so
// only reading is timed.
void BM_ReadRulesEnvelope(benchmark::State& state) {
    std::vector<PrivacyRule> rules(static_cast<std::size_t>(state.range(0)),
                                   PrivacyRule{"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b", "u1", "domain", "bank.example",
                                               "never_record", "2026-03-01T09:00:00Z"});
    const std::string text = "{\"rules\":" + to_json_text(rules) + "}";
    for (auto _ : state) {
        auto read = read_rules_envelope_text(text);
        benchmark::DoNotOptimize(read);
    }
    // Bytes read over the whole run, which gives a throughput that can be compared between the
    // short list and the long one.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ReadRulesEnvelope)->Arg(10)->Arg(1000);

// The JSON is parsed before the loop, so the time is that of checking and taking the arguments.
// All three optional ones are present, so none takes the shorter path of a missing value.
void BM_TakeStartFocusArgs(benchmark::State& state) {
    const nlohmann::json args = nlohmann::json::parse(
        R"({"id":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b","blocklist":[{"ruleType":"app","matchValue":"Slack"},)"
        R"({"ruleType":"domain","matchValue":"reddit.com"}],"plannedMinutes":25,"deviceId":"d1"})");
    for (auto _ : state) {
        auto taken = take_args(CommandArgs("start_focus", args), arg::Text{"id"}, arg::OptionalRuleList{"blocklist"},
                               arg::OptionalInteger{"plannedMinutes"}, arg::OptionalText{"deviceId"});
        benchmark::DoNotOptimize(taken);
    }
}
BENCHMARK(BM_TakeStartFocusArgs);

}  // namespace
