#include "shell/core/accelerator.h"

#include "support/unicode.h"

#include <array>
#include <vector>

namespace kelvara {

namespace {

int modifier_of(const std::string& lower) {
    if (lower == "cmdorctrl" || lower == "commandorcontrol" || lower == "cmdorcontrol" ||
        lower == "commandorctrl" || lower == "ctrl" || lower == "control")
        return Accelerator::Ctrl;
    if (lower == "shift") return Accelerator::Shift;
    if (lower == "alt" || lower == "option") return Accelerator::Alt;
    if (lower == "super" || lower == "cmd" || lower == "command" || lower == "meta") return Accelerator::Super;
    return 0;
}

constexpr std::array<std::string_view, 21> kNamedKeys = {
    "Space", "Enter", "Tab", "Escape", "Backspace", "Delete", "Insert", "Home", "End", "PageUp", "PageDown",
    "Up", "Down", "Left", "Right", "Plus", "Minus", "Comma", "Period", "Slash", "Backslash"};

// The canonical key name, or empty when the text names no key.
std::string key_of(std::string_view token) {
    const std::string lower = ascii_lower(token);
    if (lower.size() == 1 && lower[0] >= 'a' && lower[0] <= 'z')
        return std::string(1, static_cast<char>(lower[0] - 'a' + 'A'));
    if (lower.size() == 1 && lower[0] >= '0' && lower[0] <= '9') return lower;
    if (lower.size() >= 2 && lower.size() <= 3 && lower[0] == 'f') {
        int n = 0;
        for (std::size_t i = 1; i < lower.size(); ++i) {
            if (lower[i] < '0' || lower[i] > '9') return {};
            n = n * 10 + (lower[i] - '0');
        }
        if (lower[1] != '0' && n >= 1 && n <= 24) {
            std::string name = "F";
            name += std::to_string(n);
            return name;
        }
        return {};
    }
    if (lower == "return") return "Enter";
    if (lower == "esc") return "Escape";
    if (lower == "arrowup") return "Up";
    if (lower == "arrowdown") return "Down";
    if (lower == "arrowleft") return "Left";
    if (lower == "arrowright") return "Right";
    for (std::string_view name : kNamedKeys)
        if (ascii_lower(name) == lower) return std::string(name);
    return {};
}

}  // namespace

std::string Accelerator::to_string() const {
    std::string out;
    if (modifiers & Ctrl) out += "Ctrl+";
    if (modifiers & Shift) out += "Shift+";
    if (modifiers & Alt) out += "Alt+";
    if (modifiers & Super) out += "Super+";
    return out + key;
}

Result<Accelerator> parse_accelerator(std::string_view text) {
    std::vector<std::string_view> tokens;
    std::size_t start = 0;
    while (true) {
        const std::size_t plus = text.find('+', start);
        tokens.push_back(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    Accelerator acc;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const std::string_view token = tokens[i];
        if (token.empty()) return unexpected("invalid accelerator \"" + std::string(text) + "\": empty part");
        const bool last = i + 1 == tokens.size();
        if (!last) {
            const int mod = modifier_of(ascii_lower(token));
            if (mod == 0)
                return unexpected("invalid accelerator \"" + std::string(text) + "\": unknown modifier \"" +
                                  std::string(token) + "\"");
            if (acc.modifiers & mod)
                return unexpected("invalid accelerator \"" + std::string(text) + "\": modifier given twice");
            acc.modifiers = static_cast<std::uint8_t>(acc.modifiers | mod);
            continue;
        }
        acc.key = key_of(token);
        if (acc.key.empty())
            return unexpected("invalid accelerator \"" + std::string(text) + "\": unknown key \"" +
                              std::string(token) + "\"");
    }
    return acc;
}

}  // namespace kelvara
