#include "unicode_lower.h"

#include <gtest/gtest.h>

namespace stationeers {
namespace {

TEST(UnicodeLower, FullMappingTable) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},
        {"DefaultIronVein", "defaultironvein"},
        {"Already lower 123", "already lower 123"},
        {"\xC3\x86THER", "\xC3\xA6ther"},                 // Æ
        {"\xC4\xB0", "i\xCC\x87"},                        // İ becomes two characters
        {"\xCE\x91\xCE\xA3", "\xCE\xB1\xCF\x82"},          // ΑΣ: word-final sigma
        {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},          // ΣΑ: not final
        {"\xCE\xA3", "\xCF\x83"},                         // alone: not preceded by a letter
        {"\xCE\x91\xCE\xA3 \xCE\x91", "\xCE\xB1\xCF\x82 \xCE\xB1"},
        {"\xCE\x91'\xCE\xA3", "\xCE\xB1'\xCF\x82"},        // the apostrophe is case-ignorable
        {"\xCE\x91\xCE\xA3'\xCE\x91", "\xCE\xB1\xCF\x83'\xCE\xB1"},
        {"\xE2\x84\xAA", "k"},                            // Kelvin sign
        {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},          // Deseret capital long I
        {"\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD\xE6\x96\x87"},
    };
    for (const auto& c : cases) EXPECT_EQ(unicode_lower(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace stationeers
