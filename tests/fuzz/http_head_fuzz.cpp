// The command bridge's request heads: any bytes must read as a head or as a
// refusal, and an accepted head must leave no doubt about where its body ends.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "shell/headless/http_head.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto parsed = kelvara::parse_http_head(text);
    if (const auto* refusal = std::get_if<kelvara::HttpRefusal>(&parsed)) {
        FUZZ_CHECK(refusal->status >= 400 && !refusal->text.empty());
        return 0;
    }
    const auto& head = std::get<kelvara::HttpHead>(parsed);
    FUZZ_CHECK(text.find("\r\n\r\n") == std::string_view::npos);
    FUZZ_CHECK(!head.method.empty() && !head.path.empty() && head.path.front() == '/');
    FUZZ_CHECK(head.path.find('\0') == std::string::npos);
    int lengths = 0;
    for (const auto& [name, value] : head.headers) {
        FUZZ_CHECK(name != "transfer-encoding");
        for (char c : name) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
        for (char c : value) FUZZ_CHECK(c != '\r' && c != '\n');
        if (name == "content-length") ++lengths;
    }
    FUZZ_CHECK(lengths <= 1 && (lengths == 1 || head.content_length == 0));
    (void)head.query_param("token");
    return 0;
}
