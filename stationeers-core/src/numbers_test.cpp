/*
 * Feeds literals to the parsers and the saturating conversions and compares exact results. Refused
 * text must come back as an empty optional, which a caller can tell from a parsed zero. The
 * decimal cases keep apart text outside the grammar, which is refused, and well-formed text
 * outside the type's range, which is accepted as an infinity or a signed zero.
 */
#include "numbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace stationeers;

TEST(Numbers, IntegerGrammar) {
    EXPECT_EQ(parse_i32("42"), 42);
    EXPECT_EQ(parse_i32("+7"), 7);
    EXPECT_EQ(parse_i32("-5"), -5);
    EXPECT_EQ(parse_i32("-2147483648"), INT32_MIN);
    EXPECT_EQ(parse_i64("133794627166458378"), 133794627166458378LL);
    // 2147483648 is one above the maximum, so overflow refuses rather than clamps. The last entry
    // is a full-width one, a digit in Unicode but not in ASCII.
    for (const char* bad : {"", "+", "-", " 1", "1 ", "1.0", "1e3", "0x10", "2147483648", "--1", "+-1", "１"})
        EXPECT_EQ(parse_i32(bad), std::nullopt) << bad;
    EXPECT_EQ(parse_u32("+4294967295"), 4294967295u);
    // The minus sign alone is the reason for refusal, since the value 0 would fit.
    EXPECT_EQ(parse_u32("-0"), std::nullopt);
    EXPECT_EQ(parse_u8("256"), std::nullopt);
}

TEST(Numbers, DecimalGrammar) {
    struct Case {
        const char* text;
        std::optional<double> want;
    } cases[] = {
        {"1e3", 1000.0}, {"-1.5", -1.5}, {"+.5", 0.5}, {"5.", 5.0}, {"1E-2", 0.01},
        {"1,5", std::nullopt}, {"", std::nullopt}, {".", std::nullopt}, {"1e", std::nullopt},
        {"1e+", std::nullopt}, {" 1", std::nullopt}, {"1.2.3", std::nullopt}, {"0x1p3", std::nullopt},
        {"abc", std::nullopt}, {"infinit", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_f64(c.text), c.want) << c.text;
    EXPECT_EQ(parse_f64("INF"), std::numeric_limits<double>::infinity());
    EXPECT_EQ(parse_f64("-Infinity"), -std::numeric_limits<double>::infinity());
    // NaN is unequal even to itself, so an equality check could not pass here.
    EXPECT_TRUE(std::isnan(*parse_f64("NaN")));
}

TEST(Numbers, OutOfRangeSaturatesToInfinityOrZero) {
    EXPECT_EQ(parse_f64("1e400"), std::numeric_limits<double>::infinity());
    EXPECT_EQ(parse_f64("-1e400"), -std::numeric_limits<double>::infinity());
    // The exponent here exceeds 32 bits by itself, yet the result must still be infinity rather
    // than a refusal.
    EXPECT_EQ(parse_f64("123456789e99999999999"), std::numeric_limits<double>::infinity());
    auto tiny = parse_f64("-1e-400");
    ASSERT_TRUE(tiny);
    // -0.0 compares equal to 0.0, so the sign needs its own check below.
    EXPECT_EQ(*tiny, 0.0);
    EXPECT_TRUE(std::signbit(*tiny));
    // The leading zeros count too: the value is 1e-406, far below the smallest double.
    EXPECT_EQ(parse_f64("0.000001e-400"), 0.0);
    EXPECT_EQ(parse_f32("1e39"), std::numeric_limits<float>::infinity());
    EXPECT_EQ(parse_f32("1e-50"), 0.0f);
    EXPECT_EQ(parse_f32("0.1"), 0.1f);
}

TEST(Numbers, SaturatingConversion) {
    EXPECT_EQ(saturating_i32(std::nan("")), 0);
    EXPECT_EQ(saturating_i32(1e10), INT32_MAX);
    EXPECT_EQ(saturating_i32(-1e10), INT32_MIN);
    // The fraction is cut toward zero; rounding down would give -3.
    EXPECT_EQ(saturating_i32(-2.9), -2);
    EXPECT_EQ(saturating_i32(2147483647.5), INT32_MAX);
    EXPECT_EQ(saturating_i32(std::numeric_limits<float>::infinity()), INT32_MAX);
    // The edges of the range: 2^31 is the first value that does not fit, and the float
    // nearest 2147483647 is 2^31 itself.
    struct Row {
        double value;
        bool as_float;
        std::int32_t want;
    };
    // Floats just below 2^31 are 128 apart, which makes 2147483520 the largest float that still
    // fits.
    const Row rows[] = {
        {2147483648.0, false, INT32_MAX},   {2147483647.0, false, INT32_MAX}, {2147483647.9, false, INT32_MAX},
        {2147483646.0, false, 2147483646},  {2147483648.0, true, INT32_MAX},  {2147483520.0, true, 2147483520},
        {-2147483648.0, false, INT32_MIN},  {-2147483648.9, false, INT32_MIN}, {-2147483649.0, false, INT32_MIN},
        {-2147483647.0, false, -2147483647}, {-2147483648.0, true, INT32_MIN},
    };
    for (const Row& r : rows) {
        const std::int32_t got = r.as_float ? saturating_i32(static_cast<float>(r.value)) : saturating_i32(r.value);
        EXPECT_EQ(got, r.want) << (r.as_float ? "float " : "double ") << r.value;
    }
    EXPECT_EQ(saturating_i32(2147483647.0f), INT32_MAX);
    // Wrapping would give 3 here.
    EXPECT_EQ(saturating_add(UINT32_MAX - 1, 5u), UINT32_MAX);
}
