// The stored blocklist text: any bytes must read as a list or as an error, and a
// list read must survive being written and read again. The bytes are also used
// as a rule's text, which the writer must turn into JSON that reads back as the
// same text (ill-formed UTF-8 replaced).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "records/json_forms.h"
#include "records/json_readers.h"
#include "fuzz_check.h"
#include "support/unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const auto rules = kelvara::read_focus_rules_text(text);
    if (rules) {
        const auto again = kelvara::read_focus_rules_text(kelvara::write_focus_rules_json(*rules));
        FUZZ_CHECK(again && *again == *rules);
    } else {
        FUZZ_CHECK(!rules.error().empty());
    }

    const std::vector<kelvara::FocusRule> written{{std::string(text), "x"}};
    const auto back = kelvara::read_focus_rules_text(kelvara::write_focus_rules_json(written));
    FUZZ_CHECK(back && back->size() == 1 && (*back)[0].rule_type == kelvara::to_valid_utf8(text));
    return 0;
}
