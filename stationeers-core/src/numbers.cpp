/*
 * Parses numbers from text strictly and without regard to locale, and converts floating-point
 * values to 32-bit integers with clamping. The public functions are thin instances of three
 * templates. Both parsers check the grammar themselves before std::from_chars does the conversion,
 * and the whole text must be consumed, so surrounding spaces or trailing characters give an absent
 * result. They differ on range: an integer that does not fit is absent, while a float becomes
 * infinity or zero.
 */
#include "numbers.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace stationeers {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

template <class T>
std::optional<T> parse_int(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::size_t i = 0;
    bool neg = false;
    if (s[0] == '+') {
        i = 1;
    } else if (s[0] == '-') {
        // Unsigned types refuse the minus sign outright, so even "-0" is absent.
        if constexpr (std::is_unsigned_v<T>) return std::nullopt;
        neg = true;
        i = 1;
    }
    // A sign without digits is not a number.
    if (i == s.size()) return std::nullopt;
    for (std::size_t k = i; k < s.size(); ++k)
        if (!is_digit(s[k])) return std::nullopt;
    // from_chars takes a minus sign but no plus sign; the digits are checked above.
    const char* first = s.data() + i - (neg ? 1 : 0);
    T v{};
    auto [p, ec] = std::from_chars(first, s.data() + s.size(), v);
    // This is where overflow ends: "128" passes the digit check but is out of range for an 8-bit
    // signed value, so the result is absent.
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// Only a is folded, so b must already be lower case.
bool equals_ci(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != b[i]) return false;
    }
    return true;
}

template <class F>
std::optional<F> parse_float(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::size_t i = 0;
    bool neg = false;
    if (s[0] == '+' || s[0] == '-') {
        neg = s[0] == '-';
        i = 1;
    }
    // The sign is split off here and applied again at the end, since from_chars accepts no plus. A
    // second sign, as in "+-5", fails the digit check below.
    std::string_view body = s.substr(i);
    // The words must be handled before the grammar check, which requires at least one digit.
    if (equals_ci(body, "inf") || equals_ci(body, "infinity"))
        return neg ? -std::numeric_limits<F>::infinity() : std::numeric_limits<F>::infinity();
    if (equals_ci(body, "nan")) return std::numeric_limits<F>::quiet_NaN();

    // Grammar check, noting where the significant digits start for the range fallback.
    std::size_t k = i;
    std::size_t digits = 0;
    long long int_digits = 0;
    long long frac_digits = 0;
    long long nz_int_pos = 0;   // 1-based position of the first non-zero integer digit
    long long nz_frac_pos = 0;  // 1-based position of the first non-zero fraction digit
    bool seen_point = false;
    for (; k < s.size(); ++k) {
        char c = s[k];
        if (is_digit(c)) {
            ++digits;
            if (!seen_point) {
                ++int_digits;
                if (c != '0' && nz_int_pos == 0) nz_int_pos = int_digits;
            } else {
                ++frac_digits;
                if (c != '0' && nz_int_pos == 0 && nz_frac_pos == 0) nz_frac_pos = frac_digits;
            }
        } else if (c == '.' && !seen_point) {
            seen_point = true;
        } else {
            break;
        }
    }
    // Refuses "." and "e5", while "5." and ".5" pass.
    if (digits == 0) return std::nullopt;
    const bool seen_nonzero = nz_int_pos != 0 || nz_frac_pos != 0;
    // The value lies in [10^(mag-1), 10^mag) before the exponent is applied.
    const long long mag = nz_int_pos != 0 ? int_digits - nz_int_pos + 1 : 1 - nz_frac_pos;
    long long exp = 0;
    if (k < s.size()) {
        if (s[k] != 'e' && s[k] != 'E') return std::nullopt;
        ++k;
        bool eneg = false;
        if (k < s.size() && (s[k] == '+' || s[k] == '-')) {
            eneg = s[k] == '-';
            ++k;
        }
        if (k == s.size()) return std::nullopt;
        for (; k < s.size(); ++k) {
            if (!is_digit(s[k])) return std::nullopt;
            // Growth stops once the exponent reaches 100000000, so it cannot overflow however many
            // digits follow, yet the remaining characters are still validated.
            if (exp < 100000000) exp = exp * 10 + (s[k] - '0');
        }
        if (eneg) exp = -exp;
    }

    F v{};
    auto [p, ec] = std::from_chars(s.data() + i, s.data() + s.size(), v);
    // from_chars reports a range error without saying in which direction and leaves v unset, so
    // the result is rebuilt from the noted digits.
    if (ec == std::errc::result_out_of_range) {
        if (!seen_nonzero) return neg ? -F(0) : F(0);
        // The order of magnitude decides between overflow and underflow.
        const long long magnitude = mag + exp;
        // "1e400" gives 1 + 400 = 401 and becomes infinity; "1e-400" gives -399 and becomes zero.
        F r = magnitude > 0 ? std::numeric_limits<F>::infinity() : F(0);
        return neg ? -r : r;
    }
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return neg ? -v : v;
}

template <class F>
std::int32_t sat_i32(F v) {
    // NaN must go first: it fails both comparisons below and would reach the cast, which is
    // undefined for it.
    if (std::isnan(v)) return 0;
    // The bound is 2^31 because float holds it exactly, unlike 2147483647. Values that pass both
    // checks fit after the cast drops the fraction, so -1.9 becomes -1.
    if (v >= F(2147483648.0)) return std::numeric_limits<std::int32_t>::max();
    if (v <= F(-2147483648.0)) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}

}  // namespace

std::optional<std::int8_t> parse_i8(std::string_view s) { return parse_int<std::int8_t>(s); }
std::optional<std::int16_t> parse_i16(std::string_view s) { return parse_int<std::int16_t>(s); }
std::optional<std::int32_t> parse_i32(std::string_view s) { return parse_int<std::int32_t>(s); }
std::optional<std::int64_t> parse_i64(std::string_view s) { return parse_int<std::int64_t>(s); }
std::optional<std::uint8_t> parse_u8(std::string_view s) { return parse_int<std::uint8_t>(s); }
std::optional<std::uint16_t> parse_u16(std::string_view s) { return parse_int<std::uint16_t>(s); }
std::optional<std::uint32_t> parse_u32(std::string_view s) { return parse_int<std::uint32_t>(s); }
std::optional<std::uint64_t> parse_u64(std::string_view s) { return parse_int<std::uint64_t>(s); }

std::optional<double> parse_f64(std::string_view s) { return parse_float<double>(s); }
// Converts straight to float, which avoids rounding twice through double. The range is float's
// too: "1e39" is infinity here but finite in parse_f64.
std::optional<float> parse_f32(std::string_view s) { return parse_float<float>(s); }

std::int32_t saturating_i32(double v) { return sat_i32(v); }
std::int32_t saturating_i32(float v) { return sat_i32(v); }

}  // namespace stationeers
