/*
 * Looks up functions by name in a shared library loaded at run time; an unknown name or an absent
 * library must give null.
 */
#include "support/library_on_demand.h"

#include <gtest/gtest.h>

#include <cstring>

namespace kelvara {
namespace {

TEST(LibraryOnDemand, GivesTheLibrarysFunctionsAndNothingForAMissingLibraryOrName) {
    LibraryOnDemand present("libc.so.6");
    EXPECT_TRUE(present.load());
    // Taking the pointer type from strlen's own declaration keeps the cast in step with it.
    const auto length = reinterpret_cast<decltype(&std::strlen)>(present.symbol("strlen"));
    ASSERT_NE(length, nullptr);
    EXPECT_EQ(length("four"), 4u);
    EXPECT_EQ(present.symbol("kelvara_no_such_function"), nullptr);

    LibraryOnDemand missing("libkelvara-no-such-library.so.0");
    EXPECT_FALSE(missing.load());
    EXPECT_EQ(missing.symbol("strlen"), nullptr);
}

}  // namespace
}  // namespace kelvara
