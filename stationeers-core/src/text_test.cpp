/*
 * Pins the edge cases of the text helpers: leftover placeholders, malformed UTF-8, and the
 * differing blank sets of the two trimming functions.
 */
#include "text.h"

#include <gtest/gtest.h>

using namespace stationeers;

TEST(Text, FillPlacesArgumentsInOrder) {
    EXPECT_EQ(fill("could not read {} from {}: {}", {"a", "b", "c"}), "could not read a from b: c");
    EXPECT_EQ(fill("{} and {}", {"only"}), "only and {}");
}

TEST(Text, LossyUtf8ReplacesMaximalInvalidParts) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"plain ü", "plain ü"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"\xE2\x82", "\xEF\xBF\xBD"},                      // truncated sequence: one replacement
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: each byte
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.want);
    // F4 90 80 80 would decode to 0x110000, one past the last code point, so the second byte fails
    // the 8F limit.
    EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));
}

TEST(Text, Trimming) {
    EXPECT_EQ(trim_xml_space(" \t\r\nx y\n"), "x y");
    // C2 A0 is the no-break space, which only the Unicode variant strips.
    EXPECT_EQ(trim_xml_space("\xC2\xA0x"), "\xC2\xA0x");
    EXPECT_EQ(trim_unicode_space("\xC2\xA0\xE3\x80\x80 7 \xE2\x80\xA8"), "7");
    EXPECT_EQ(trim_unicode_space("   "), "");
}
