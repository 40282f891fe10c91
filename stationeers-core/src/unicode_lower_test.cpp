#include "unicode_lower.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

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

TEST(UnicodeLower, IllFormedBytesAreCopiedAndNeverReadPastTheEnd) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"\xF0", "\xF0"},                          // a lead byte as the last byte
        {"A\xE2\x84", "a\xE2\x84"},               // a sequence cut short at the end
        {"\xCE\x91\xCE\xA3\xE2", "\xCE\xB1\xCF\x82\xE2"},  // the sigma's look-ahead meets a cut sequence
        {"\x80\xCE\xA3", "\x80\xCF\x83"},        // a stray continuation byte before it
        {"\xC3(\xC3\x86", "\xC3(\xC3\xA6"},      // a lead byte without its continuation
        {"\xFF\xC3\x86", "\xFF\xC3\xA6"},
    };
    for (const auto& c : cases) {
        // An exact-size heap copy, so that a read past the end is caught by the sanitizer.
        const auto buf = std::make_unique<char[]>(c.in.size());
        std::copy(c.in.begin(), c.in.end(), buf.get());
        EXPECT_EQ(unicode_lower(std::string_view(buf.get(), c.in.size())), c.out);
    }
}

}  // namespace
}  // namespace stationeers
