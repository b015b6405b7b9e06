#include "shell/core/accelerator.h"

#include <gtest/gtest.h>

namespace kelvara {
namespace {

TEST(Accelerators, ParseTheConfigurationsForm) {
    const struct {
        const char* text;
        const char* canonical;  // null: refused
    } cases[] = {
        {"CmdOrCtrl+Shift+F", "Ctrl+Shift+F"},
        {"shift+commandorcontrol+f", "Ctrl+Shift+F"},
        {"Control+Alt+Delete", "Ctrl+Alt+Delete"},
        {"Super+F12", "Super+F12"},
        {"Alt+Space", "Alt+Space"},
        {"Ctrl+return", "Ctrl+Enter"},
        {"7", "7"},
        {"Ctrl+F25", nullptr},
        {"Ctrl+F0", nullptr},
        {"Ctrl+F01", nullptr},
        {"Ctrl+Ctrl+F", nullptr},
        {"Ctrl+", nullptr},
        {"Ctrl++", nullptr},
        {"", nullptr},
        {"Hyper+F", nullptr},
        {"Ctrl+Shift", nullptr},
        {"Ctrl+FF", nullptr},
    };
    for (const auto& c : cases) {
        auto parsed = parse_accelerator(c.text);
        if (c.canonical) {
            ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
            EXPECT_EQ(parsed->to_string(), c.canonical);
        } else {
            EXPECT_FALSE(parsed) << c.text;
        }
    }
}

}  // namespace
}  // namespace kelvara
