/*
 * Pins the UUID and Unicode helpers with exact texts. UUIDs are read from several spellings and
 * written back in one, and drawn ids are checked for shape and repeats; the Unicode tests trim,
 * lower-case, count and repair UTF-8, ill-formed bytes included.
 */
#include "support/unicode.h"
#include "support/uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace kelvara {
namespace {

TEST(Uuid, ParsesTheFourStandardFormsIntoOneCanonicalText) {
    const std::string canonical = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
    for (const char* form : {"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b", "6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B",
                             "6f1c2a3b4d5e4f608a7b9c0d1e2f3a4b", "{6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b}",
                             "urn:uuid:6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b"}) {
        auto id = parse_uuid(form);
        ASSERT_TRUE(id.has_value()) << form;
        EXPECT_EQ(to_string(*id), canonical) << form;
    }
    // Braces go only with the hyphenated form and the urn prefix only in lower case. Moving the
    // last hyphen to the end keeps the length at 36, so a length check alone would miss it.
    for (const char* bad : {"", "abc", " 6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b",
                            "URN:UUID:6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b", "6f1c2a3b-4d5e-4f60-8a7b9c0d1e2f3a4b-",
                            "{6f1c2a3b4d5e4f608a7b9c0d1e2f3a4b}", "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4g"}) {
        EXPECT_FALSE(parse_uuid(bad).has_value()) << bad;
    }
}

TEST(Uuid, DrawsDistinctVersion4Ids) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string id = new_uuid_v4_text();
        // A fatal check, because the indexing below needs the full length.
        ASSERT_EQ(id.size(), 36u);
        // Position 14 opens the third group and holds the version; position 19 opens the fourth,
        // where the variant bits 10 leave only 8, 9, a or b.
        EXPECT_EQ(id[14], '4');
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(Unicode, TrimsWhiteSpacePropertyNotJustAscii) {
    EXPECT_EQ(trim_unicode("  abcd  "), "abcd");
    EXPECT_EQ(trim_unicode("\u3000\u00a0x y\u2003\n"), "x y");
    EXPECT_EQ(trim_unicode(" \t\r\n"), "");
    EXPECT_EQ(trim_unicode("\xff "), "\xff");  // ill-formed bytes are content
    EXPECT_EQ(trim_unicode("\u200bx"), "\u200bx");  // zero-width space is not White_Space
}

TEST(Unicode, LowerCasesFullUnicode) {
    EXPECT_EQ(to_lower_unicode("Visual Studio CODE"), "visual studio code");
    // Sigma depends on its place: the last one in the word becomes ς, the first σ.
    EXPECT_EQ(to_lower_unicode("ÄÖÜ ΣΟΦΟΣ"), "äöü σοφος");
    // One character becomes two, an i and a combining dot, so the text can grow.
    EXPECT_EQ(to_lower_unicode("İ"), "i\u0307");
    EXPECT_EQ(to_lower_unicode("A\xffZ"), "a\uFFFDz");
}

TEST(Unicode, CountsScalarsAndRepairsIllFormedText) {
    EXPECT_EQ(count_scalars("äöü"), 3u);
    // The four bytes after the a encode a single scalar.
    EXPECT_EQ(count_scalars("a\xf0\x9f\x98\x80"), 2u);
    EXPECT_TRUE(is_valid_utf8("äöü"));
    EXPECT_FALSE(is_valid_utf8("\xc3"));
    EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // a surrogate is not a scalar value
    EXPECT_EQ(to_valid_utf8("a\xc3z"), "a\uFFFDz");
    EXPECT_EQ(to_valid_utf8("a\xe2\x82z"), "a\uFFFDz");  // one maximal subpart, one replacement
}

}  // namespace
}  // namespace kelvara
