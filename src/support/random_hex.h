#pragma once
// Secrets and tokens drawn as text: the operating system's cryptographic random
// source, written as hexadecimal digits.
#include <cstddef>
#include <optional>
#include <string>

namespace kelvara {

// `byte_count` random bytes as twice as many lower-case hexadecimal digits;
// none when the source fails. The raw bytes are wiped before it returns, so
// the text is the only copy the caller has to look after.
std::optional<std::string> random_hex(std::size_t byte_count);

}  // namespace kelvara
