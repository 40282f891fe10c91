/*
 * Pins the exact text the JSON writer produces: number layouts at the edges of plain notation,
 * comma placement across nesting, nulls for non-finite and absent numbers, and string escapes.
 * Each case writes into a fresh string and compares it whole.
 */
#include "json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace stationeers;

// Covers both sides of the switch to exponent form: 1e15 and 0.00001 stay plain, 1e16 and
// 0.0000012 don't. The largest double and the smallest subnormal exercise three-digit exponents.
TEST(JsonWriter, DoubleLayout) {
    struct Case {
        double v;
        const char* want;
    } cases[] = {
        {100.0, "100.0"}, {0.00001, "0.00001"}, {1e16, "1e+16"}, {2.5e-7, "2.5e-7"}, {0.0, "0.0"},
        {-0.0, "-0.0"}, {1.5, "1.5"}, {-3.25, "-3.25"}, {0.1, "0.1"}, {123456789012345.6, "123456789012345.6"},
        {1e15, "1000000000000000.0"}, {1.2345e16, "1.2345e+16"}, {0.000012, "0.000012"},
        {0.0000012, "1.2e-6"}, {1.7976931348623157e308, "1.7976931348623157e+308"}, {5e-324, "5e-324"},
    };
    for (const auto& c : cases) {
        std::string out;
        append_json_double(out, c.v);
        EXPECT_EQ(out, c.want);
    }
    std::string f;
    // Widened to double, 0.1f would print as 0.10000000149011612, so this proves the digits are
    // chosen for float.
    append_json_float(f, 0.1f);
    EXPECT_EQ(f, "0.1");
}

TEST(JsonWriter, StructureCommasAndNonFinite) {
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    // 9223372036854775808 doesn't fit a long long, so the minimum is built as -max - 1.
    w.key("a"); w.i64(-9223372036854775807LL - 1);
    w.key("b"); w.begin_array(); w.f64(NAN); w.f64(INFINITY); w.f32(1.0f); w.boolean(true); w.null();
    w.f64(std::optional<double>{}); w.f64(std::optional<double>{2.5}); w.end_array();
    w.key("c"); w.begin_object(); w.end_object();
    w.key("d"); w.u64(18446744073709551615ULL);
    w.end_object();
    EXPECT_EQ(out, R"({"a":-9223372036854775808,"b":[null,null,1.0,true,null,null,2.5],"c":{},"d":18446744073709551615})");
}

TEST(JsonWriter, StringEscaping) {
    std::string out;
    const char raw[] = "q\"b\\s/\b\f\n\r\t\x01\x1f\x7f ü";
    append_json_string(out, std::string(raw, sizeof raw));  // the terminating NUL too
    EXPECT_EQ(out, "\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f ü\\u0000\"");
}

TEST(JsonWriter, ThingTypeCounts) {
    // Run both as the first member and after another, since the comma before the key depends on
    // it.
    for (bool first : {true, false}) {
        std::string out;
        JsonWriter w(out);
        w.begin_object();
        if (!first) { w.key("x"); w.i64(1); }
        write_thing_type_counts(w, {{"Structure\"A", 3}, {"B", -1}});
        w.end_object();
        EXPECT_EQ(out, std::string(first ? "{" : "{\"x\":1,") + R"("thing_type_counts":[["Structure\"A",3],["B",-1]]})");
    }
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    write_thing_type_counts(w, {});
    w.end_object();
    EXPECT_EQ(out, R"({"thing_type_counts":[]})");
}
