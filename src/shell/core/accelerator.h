#pragma once
// Keyboard accelerators in the configuration's text form, e.g.
// "CmdOrCtrl+Shift+F": modifiers and one key joined by "+", compared without
// regard to letter case. On Linux "CmdOrCtrl" is Ctrl.
#include <cstdint>
#include <string>
#include <string_view>

#include "support/result.h"

namespace kelvara {

struct Accelerator {
    enum Modifier : std::uint8_t { Ctrl = 1, Shift = 2, Alt = 4, Super = 8 };
    std::uint8_t modifiers = 0;
    // The key's canonical name: "A".."Z", "0".."9", "F1".."F24", or a named key
    // such as "Space", "Enter", "Up".
    std::string key;

    bool operator==(const Accelerator&) const = default;
    // Canonical text, modifiers in the order Ctrl, Shift, Alt, Super: "Ctrl+Shift+F".
    std::string to_string() const;
};

Result<Accelerator> parse_accelerator(std::string_view text);

}  // namespace kelvara
