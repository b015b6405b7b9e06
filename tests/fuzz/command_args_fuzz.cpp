// Argument taking: the bytes are parsed as the shell parses a page's argument
// object (an unparsable text stands for a raw byte payload), and every kind is
// taken under the keys the commands use. Whatever the value, each kind gives a
// value or one error text, and a record list taken survives being written and
// taken again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/args.h"
#include "records/json_forms.h"
#include "records/json_readers.h"
#include "fuzz_check.h"

namespace {

using kelvara::CommandArgs;

template <class T>
void check_error(const kelvara::Result<T>& taken) {
    if (!taken) FUZZ_CHECK(!taken.error().empty());
}

// Takes a record list, writes it back as the page would send it, and takes it again.
template <class Take>
void check_round_trip(const CommandArgs& args, std::string_view key, Take take) {
    const auto taken = take(args, key);
    check_error(taken);
    if (!taken) return;
    const nlohmann::json again = nlohmann::json::parse(
        "{\"" + std::string(key) + "\":" + kelvara::to_json_text(*taken) + "}", nullptr, /*allow_exceptions=*/false);
    FUZZ_CHECK(!again.is_discarded());
    const auto retaken = take(CommandArgs("fuzz", again), key);
    FUZZ_CHECK(retaken && *retaken == *taken);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const nlohmann::json parsed = nlohmann::json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
    const CommandArgs args = parsed.is_discarded() ? CommandArgs::bytes_payload("fuzz") : CommandArgs("fuzz", parsed);

    for (const char* key : {"k", "id", "limit", "ids", "enabled", "projects", "blocklist", "snapshot"}) {
        check_error(kelvara::take_text(args, key));
        check_error(kelvara::take_optional_text(args, key));
        check_error(kelvara::take_optional_integer(args, key));
        check_error(kelvara::take_optional_count(args, key));
        check_error(kelvara::take_flag(args, key));
        check_error(kelvara::take_id_list(args, key));
        check_error(kelvara::take_optional_rule_list(args, key));
        check_error(kelvara::take_optional_snapshot(args, key));
        check_round_trip(args, key, kelvara::take_project_list);
        check_round_trip(args, key, kelvara::take_rule_list);
    }
    const auto row = kelvara::take_args(args, kelvara::arg::Text{"id"}, kelvara::arg::OptionalRuleList{"blocklist"},
                                        kelvara::arg::OptionalInteger{"plannedMinutes"},
                                        kelvara::arg::OptionalText{"deviceId"});
    check_error(row);
    return 0;
}
