// Strict number grammars of the game's documents, and conversions that never
// invoke undefined behaviour. Only std::from_chars/std::to_chars touch numbers:
// the window toolkit sets the C locale, which must never change a save's numbers.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace stationeers {

// An integer is an optional sign (only '+' for unsigned types) and ASCII digits,
// within the type's range; nothing else, surrounding blanks included.
std::optional<std::int8_t> parse_i8(std::string_view s);
std::optional<std::int16_t> parse_i16(std::string_view s);
std::optional<std::int32_t> parse_i32(std::string_view s);
std::optional<std::int64_t> parse_i64(std::string_view s);
std::optional<std::uint8_t> parse_u8(std::string_view s);
std::optional<std::uint16_t> parse_u16(std::string_view s);
std::optional<std::uint32_t> parse_u32(std::string_view s);
std::optional<std::uint64_t> parse_u64(std::string_view s);

// A decimal number is an optional sign, digits with at most one point and at least
// one digit, and an optional exponent; or inf, infinity or nan in any letter case.
// Values too large become ±infinity, values too small ±0.
std::optional<double> parse_f64(std::string_view s);
std::optional<float> parse_f32(std::string_view s);

// Saturating conversions: NaN gives 0, out-of-range values the nearest bound.
std::int32_t saturating_i32(double v);
std::int32_t saturating_i32(float v);

// An integer in ASCII decimal digits, a minus sign before a negative value: the form of
// numbers in messages and of the times an edit writes into a save.
template <class I>
std::string decimal_text(I v) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// Additions that stick at the type's maximum instead of wrapping.
inline std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
    std::uint32_t r;
    return __builtin_add_overflow(a, b, &r) ? UINT32_MAX : r;
}
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

}  // namespace stationeers
