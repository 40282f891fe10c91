#include "unicode_lower.h"

#include <algorithm>
#include <cstdint>

namespace stationeers {

namespace {

struct LowerEntry {
    char32_t cp;
    const char* lower;  // UTF-8
};
struct CpRange {
    char32_t first, last;
};

#include "unicode_lower_table.inc"

template <std::size_t N>
bool in_ranges(const CpRange (&table)[N], char32_t c) {
    auto it = std::upper_bound(std::begin(table), std::end(table), c,
                               [](char32_t v, const CpRange& r) { return v < r.first; });
    if (it == std::begin(table)) return false;
    --it;
    return c <= it->last;
}

// Not a character: what a byte that starts no well-formed sequence decodes to. It is
// in none of the tables, so such a byte is copied as it is.
constexpr char32_t kNotAChar = 0xFFFFFFFF;

// Decodes the code point at s[i] and sets its length. A byte that does not start a
// complete sequence within `s` is one unit of its own, so ill-formed text from a caller
// never leads the reads past its end.
char32_t decode(std::string_view s, std::size_t i, std::size_t& len) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    len = 1;
    if (b0 < 0x80) return b0;
    const std::size_t need = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
    if (need == 0 || i + need > s.size()) return kNotAChar;
    for (std::size_t k = 1; k < need; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return kNotAChar;
    len = need;
    if (need == 2) return ((b0 & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
    if (need == 3) return ((b0 & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
    return ((b0 & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) | (s[i + 3] & 0x3Fu);
}

// Start of the code point that ends just before byte `end`.
std::size_t prev_start(std::string_view s, std::size_t end) {
    std::size_t i = end - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    return i;
}

// True when, skipping case-ignorable characters, the first character met is cased.
bool cased_before(std::string_view s, std::size_t end) {
    while (end > 0) {
        const std::size_t start = prev_start(s, end);
        std::size_t len;
        const char32_t c = decode(s, start, len);
        if (!in_ranges(kCaseIgnorable, c)) return in_ranges(kCased, c);
        end = start;
    }
    return false;
}

bool cased_after(std::string_view s, std::size_t from) {
    while (from < s.size()) {
        std::size_t len;
        const char32_t c = decode(s, from, len);
        if (!in_ranges(kCaseIgnorable, c)) return in_ranges(kCased, c);
        from += len;
    }
    return false;
}

}  // namespace

std::string unicode_lower(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        for (char c : text) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
        return out;
    }
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t len;
        const char32_t c = decode(text, i, len);
        if (c == 0x03A3) {
            const bool final_sigma = cased_before(text, i) && !cased_after(text, i + len);
            out.append(final_sigma ? "\xCF\x82" : "\xCF\x83");
        } else {
            auto it = std::lower_bound(std::begin(kLower), std::end(kLower), c,
                                       [](const LowerEntry& e, char32_t v) { return e.cp < v; });
            if (it != std::end(kLower) && it->cp == c)
                out.append(it->lower);
            else
                out.append(text.substr(i, len));
        }
        i += len;
    }
    return out;
}

}  // namespace stationeers
