// The server's answer to the rule-list request: any bytes must read as a rule
// list or as an error, and a list read must survive being written and read again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "records/json_forms.h"
#include "records/json_readers.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto rules = kelvara::read_rules_envelope_text(text);
    if (rules) {
        const auto again = kelvara::read_rules_envelope_text("{\"rules\":" + kelvara::to_json_text(*rules) + "}");
        FUZZ_CHECK(again && *again == *rules);
    } else {
        FUZZ_CHECK(!rules.error().empty());
    }
    return 0;
}
