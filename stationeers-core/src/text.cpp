/*
 * Fills message templates, validates and repairs UTF-8, and trims white space. The validity check
 * and the lossy copy both rest on utf8_step, so they agree on what counts as malformed.
 * Well-formed input is copied whole, and only input that fails the check is walked again sequence
 * by sequence. No state is kept between calls; the trimming functions return views into the
 * caller's bytes, which must outlive the result.
 */
#include "text.h"

#include <charconv>
#include <cstdint>

namespace stationeers {

std::string fill(std::string_view tmpl, std::initializer_list<std::string_view> args) {
    std::string out;
    std::size_t total = tmpl.size();
    for (auto a : args) total += a.size();
    out.reserve(total);
    auto it = args.begin();
    std::size_t i = 0;
    while (i < tmpl.size()) {
        // Once the arguments run out, a remaining "{}" is copied literally. Inserted text is not
        // rescanned, so an argument that itself contains "{}" stays intact.
        if (tmpl[i] == '{' && i + 1 < tmpl.size() && tmpl[i + 1] == '}' && it != args.end()) {
            out.append(*it++);
            i += 2;
        } else {
            out.push_back(tmpl[i++]);
        }
    }
    return out;
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or the length of its maximal
// invalid prefix as a negative number (at least -1).
int utf8_step(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return 1;
    int need;
    // Bounds for the second byte only. The narrowed cases below reject overlong forms (E0, F0),
    // surrogates (ED) and values above U+10FFFF (F4).
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return -1;
    }
    for (int k = 1; k <= need; ++k) {
        // k counts the lead byte plus the continuation bytes accepted so far. The offending byte
        // is left out because it may start a sequence itself: E2 82 at the end of input gives -2,
        // while E2 41 gives -1 and keeps the 'A'.
        if (i + k >= s.size()) return -k;
        const auto b = static_cast<unsigned char>(s[i + k]);
        const unsigned char l = (k == 1) ? lo : 0x80;
        const unsigned char h = (k == 1) ? hi : 0xBF;
        if (b < l || b > h) return -k;
    }
    return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        // Runs of ASCII are the common case in the game's documents.
        while (i + 8 <= n) {
            std::uint64_t w;
            __builtin_memcpy(&w, s.data() + i, 8);
            // A set high bit in any of the eight bytes ends the fast path with i still at the
            // start of the word; the ASCII bytes before the non-ASCII one are then stepped singly.
            if (w & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= n) break;
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        int step = utf8_step(s, i);
        if (step < 0) return false;
        i += static_cast<std::size_t>(step);
    }
    return true;
}

std::string utf8_lossy(std::string_view s) {
    if (is_valid_utf8(s)) return std::string(s);
    std::string out;
    // One bad byte grows into three bytes of U+FFFD, so the output can be longer than the input.
    out.reserve(s.size() + 8);
    std::size_t i = 0;
    while (i < s.size()) {
        int step = utf8_step(s, i);
        if (step > 0) {
            out.append(s.substr(i, static_cast<std::size_t>(step)));
            i += static_cast<std::size_t>(step);
        } else {
            out.append("\xEF\xBF\xBD");
            i += static_cast<std::size_t>(-step);
        }
    }
    return out;
}

void assign_lossy(std::string& out, std::string_view bytes) {
    if (is_valid_utf8(bytes)) out.assign(bytes);
    else out = utf8_lossy(bytes);
}

std::string path_display(const std::filesystem::path& p) { return utf8_lossy(p.native()); }

std::string io_error_text(const std::error_code& ec) {
    // A 32-bit value needs at most 11 characters, sign included. to_chars writes no terminator,
    // hence the explicit end at r.ptr.
    char num[16];
    auto r = std::to_chars(num, num + sizeof num, ec.value());
    return ec.message() + " (os error " + std::string(num, r.ptr) + ")";
}

std::string_view trim_xml_space(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    std::size_t b = 0, e = s.size();
    while (b < e && blank(s[b])) ++b;
    while (e > b && blank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

namespace {

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Decodes the code point that starts at s[i] (s is valid UTF-8); sets len.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
    // There are no bounds checks here, so a truncated sequence would read past the view. E3 80 80
    // gives 3 << 12 = 0x3000.
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) { len = 1; return b0; }
    if (b0 < 0xE0) { len = 2; return ((b0 & 0x1F) << 6) | (s[i + 1] & 0x3F); }
    if (b0 < 0xF0) {
        len = 3;
        return ((b0 & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
    }
    len = 4;
    return ((b0 & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) |
           (s[i + 3] & 0x3F);
}

}  // namespace

std::string_view trim_unicode_space(std::string_view s) {
    std::size_t b = 0;
    while (b < s.size()) {
        std::size_t len;
        if (!is_unicode_space(decode_at(s, b, len))) break;
        b += len;
    }
    std::size_t e = s.size();
    // Stopping at b keeps all-blank input from underflowing; it yields an empty view.
    while (e > b) {
        // Step back to the start of the last code point.
        std::size_t start = e - 1;
        while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        std::size_t len;
        if (!is_unicode_space(decode_at(s, start, len))) break;
        e = start;
    }
    return s.substr(b, e - b);
}

}  // namespace stationeers
