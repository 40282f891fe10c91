/*
 * Pins down how parsed JSON decodes into edits, and the exact fault kind and wording when it does
 * not. Accepted inputs go through a small helper that runs the decoder and hands back the edit,
 * whose active alternative and fields are then checked. Refused inputs sit in one table, and a
 * single loop parses each, decodes it and compares both the kind and the whole message. The last
 * test calls the value-describing function directly, for the escapes and scalars that such
 * messages embed.
 */
#include "edit_requests.h"

#include <gtest/gtest.h>

#include <string>

using namespace stationeers;
using json = nlohmann::json;

namespace {

// A refused input is recorded as a failure without stopping the test, and a default Edit comes
// back. That one holds an empty SetThingText, the variant's first alternative, so a caller that
// then asks for another alternative with std::get throws instead of reading wrong data.
Edit decode_ok(const json& j) {
    auto r = Edit::deserialize(j);
    EXPECT_TRUE(r.ok()) << j.dump() << ": " << (r.ok() ? "" : r.error().message());
    return r.ok() ? std::move(r).value() : Edit{};
}

}  // namespace

TEST(EditDecode, AcceptedForms) {
    {
        Edit e = decode_ok(json::parse(R"({"kind":"SetWorldTime"})"));
        // get_if gives null for another alternative, so the assertion below ends the test before
        // the pointer is used.
        auto* t = std::get_if<Edit::SetWorldTime>(&e.v);
        ASSERT_TRUE(t);
        EXPECT_FALSE(t->date_time_ticks);
        EXPECT_FALSE(t->days_past);
    }
    {
        Edit e = decode_ok(json::parse(R"({"kind":"SetWorldTime","date_time_ticks":null,"days_past":3})"));
        auto& t = std::get<Edit::SetWorldTime>(e.v);
        // An explicit null decodes like an absent member: the optional stays empty and no fault is
        // raised.
        EXPECT_FALSE(t.date_time_ticks);
        // Comparing the optional with a plain number also checks that it is set, since an empty
        // optional equals no number.
        EXPECT_EQ(t.days_past, 3);
    }
    {
        // Both lower bounds are inclusive; one less than the i32 bound is refused for x_min in the
        // failure table.
        Edit e = decode_ok(json::parse(
            R"({"kind":"SetWorldTime","date_time_ticks":-9223372036854775808,"days_past":-2147483648})"));
        auto& t = std::get<Edit::SetWorldTime>(e.v);
        EXPECT_EQ(t.date_time_ticks, INT64_MIN);
        EXPECT_EQ(t.days_past, INT32_MIN);
        // The JSON library stores non-negative integers as unsigned, so the decoder has to take an
        // i64 from either representation. This is the largest that fits; 9223372036854775808 is
        // refused as an invalid value.
        Edit big = decode_ok(json::parse(R"({"kind":"SetWorldTime","date_time_ticks":9223372036854775807})"));
        EXPECT_EQ(std::get<Edit::SetWorldTime>(big.v).date_time_ticks, INT64_MAX);
    }
    {
        // The page's restore box spans every height.
        const char* box = R"({"kind":"RestoreOresInBox","x_min":-5,"x_max":5,"y_min":-2147483648,
                              "y_max":2147483647,"z_min":0,"z_max":1)";
        // The shared text leaves its object open, so each case adds its own ending: a bare brace
        // here, an allowed_ores member further down.
        Edit absent = decode_ok(json::parse(std::string(box) + "}"));
        auto& b = std::get<Edit::RestoreOresInBox>(absent.v);
        EXPECT_EQ(b.x_min, -5);
        EXPECT_EQ(b.x_max, 5);
        EXPECT_EQ(b.y_min, INT32_MIN);
        EXPECT_EQ(b.y_max, INT32_MAX);
        EXPECT_EQ(b.z_min, 0);
        EXPECT_EQ(b.z_max, 1);
        EXPECT_FALSE(b.allowed_ores);
        Edit null_ores = decode_ok(json::parse(std::string(box) + R"(,"allowed_ores":null})"));
        EXPECT_FALSE(std::get<Edit::RestoreOresInBox>(null_ores.v).allowed_ores);
        Edit empty = decode_ok(json::parse(std::string(box) + R"(,"allowed_ores":[]})"));
        // A present but empty list must stay distinct from an absent one: it names no ore, whereas
        // absence means every ore. The assertion also guards the dereference that follows.
        ASSERT_TRUE(std::get<Edit::RestoreOresInBox>(empty.v).allowed_ores);
        EXPECT_TRUE(std::get<Edit::RestoreOresInBox>(empty.v).allowed_ores->empty());
        Edit named = decode_ok(json::parse(std::string(box) + R"(,"allowed_ores":["Iron","Gold","Iron"]})"));
        // Order and duplicates survive decoding; the list is neither sorted nor reduced to a set.
        EXPECT_EQ(*std::get<Edit::RestoreOresInBox>(named.v).allowed_ores,
                  (std::vector<std::string>{"Iron", "Gold", "Iron"}));
    }
    {
        // Extra members are ignored whatever they hold; "Kind" is not the tag.
        Edit e = decode_ok(json::parse(R"({"kind":"SetThingText","Kind":7,"note":{"a":[1]},"days_past":"x",
                                           "reference_id":"7","child":"CustomName","value":""})"));
        // The string in days_past would be a type fault under SetWorldTime, but here it passes,
        // because only the fields of the tagged kind are checked.
        auto& t = std::get<Edit::SetThingText>(e.v);
        EXPECT_EQ(t.reference_id, "7");
        EXPECT_EQ(t.child, "CustomName");
        // An empty string counts as a given value, not as a missing field.
        EXPECT_EQ(t.value, "");
    }
    {
        Edit e = decode_ok(json::parse(
            R"({"kind":"SetThingNestedText","reference_id":"7","container":"WorldPosition","leaf":"x","value":"1.5"})"));
        auto& t = std::get<Edit::SetThingNestedText>(e.v);
        EXPECT_EQ(t.container, "WorldPosition");
        EXPECT_EQ(t.leaf, "x");
        EXPECT_EQ(t.value, "1.5");
        Edit a = decode_ok(json::parse(R"({"kind":"SetAtmosphereText","reference_id":"9","child":"Oxygen","value":"2"})"));
        EXPECT_EQ(std::get<Edit::SetAtmosphereText>(a.v).child, "Oxygen");
    }
    {
        // A repeated key keeps its last value.
        Edit e = decode_ok(json::parse(R"({"kind":"SetThingText","kind":"SetWorldTime"})"));
        // Had the first tag won, decoding would have failed, as none of the texts SetThingText
        // requires is there.
        EXPECT_TRUE(std::holds_alternative<Edit::SetWorldTime>(e.v));
    }
    {
        // The elements after the tag fill the fields in declaration order, so 5 becomes
        // date_time_ticks and null leaves days_past empty. The null has to be written out: the
        // array form does not let a trailing optional be dropped.
        Edit e = decode_ok(json::parse(R"(["SetWorldTime",5,null])"));
        auto& t = std::get<Edit::SetWorldTime>(e.v);
        EXPECT_EQ(t.date_time_ticks, 5);
        EXPECT_FALSE(t.days_past);
        Edit r = decode_ok(json::parse(R"(["RestoreOresInBox",1,2,3,4,5,6,["Iron"]])"));
        // The sixth number landing in z_max shows that no earlier position was skipped or swapped
        // at the end of the run.
        EXPECT_EQ(std::get<Edit::RestoreOresInBox>(r.v).z_max, 6);
    }
}

// The rows also fix which fault wins. A bad member is reported before a missing one: with value
// true and child 5, the 5 is named although reference_id is absent. Among missing fields the first
// declared is named, so a lone child reports reference_id, not value. In the array form the length
// leaves out the tag, so ["SetWorldTime",5] has length 1.
TEST(EditDecode, Failures) {
    struct Case {
        // Has to be well-formed JSON, since the parser throws on anything else before the decoder
        // is reached.
        const char* input;
        EditDecodeError::Kind kind;
        const char* message;
    };
    using K = EditDecodeError::Kind;
    // An integer outside the field's range is an invalid value, while a floating point number is
    // an invalid type even when whole, as 1.0 and 1e3 are. That is why 18446744073709551616 is a
    // type fault: it exceeds 64 unsigned bits, so the parser has already turned it into a double.
    const Case cases[] = {
        {"null", K::InvalidType, "invalid type: null, expected internally tagged enum Edit"},
        {"true", K::InvalidType, "invalid type: boolean `true`, expected internally tagged enum Edit"},
        {"\"SetWorldTime\"", K::InvalidType,
         "invalid type: string \"SetWorldTime\", expected internally tagged enum Edit"},
        {"{}", K::MissingField, "missing field `kind`"},
        {R"({"Kind":"SetWorldTime"})", K::MissingField, "missing field `kind`"},
        {"[]", K::MissingField, "missing field `kind`"},
        {R"({"kind":7})", K::InvalidType, "invalid type: integer `7`, expected variant identifier"},
        {R"({"kind":"setthingtext"})", K::UnknownVariant,
         "unknown variant `setthingtext`, expected one of `SetThingText`, `SetThingNestedText`, "
         "`SetAtmosphereText`, `SetWorldTime`, `RestoreOresInBox`"},
        // A fault of the tag comes before the faults of other members.
        {R"({"kind":null,"child":5})", K::InvalidType, "invalid type: null, expected variant identifier"},
        {R"({"kind":"SetThingText","reference_id":"1","child":"a"})", K::MissingField, "missing field `value`"},
        {R"({"kind":"SetThingText","child":"a"})", K::MissingField, "missing field `reference_id`"},
        // The member whose key sorts first is reported, not the first written.
        {R"({"kind":"SetThingText","value":true,"child":5})", K::InvalidType,
         "invalid type: integer `5`, expected a string"},
        {R"({"kind":"SetThingText","reference_id":"1","child":"a","value":null})", K::InvalidType,
         "invalid type: null, expected a string"},
        {R"({"kind":"RestoreOresInBox","x_min":2147483648})", K::InvalidValue,
         "invalid value: integer `2147483648`, expected i32"},
        {R"({"kind":"RestoreOresInBox","x_min":-2147483649})", K::InvalidValue,
         "invalid value: integer `-2147483649`, expected i32"},
        {R"({"kind":"RestoreOresInBox","x_min":1.0})", K::InvalidType,
         "invalid type: floating point `1.0`, expected i32"},
        {R"({"kind":"RestoreOresInBox","x_min":1e3})", K::InvalidType,
         "invalid type: floating point `1000.0`, expected i32"},
        {R"({"kind":"RestoreOresInBox","x_min":"5"})", K::InvalidType, "invalid type: string \"5\", expected i32"},
        {R"({"kind":"RestoreOresInBox","x_min":0,"x_max":0,"y_min":0,"y_max":0,"z_min":0})", K::MissingField,
         "missing field `z_max`"},
        {R"({"kind":"RestoreOresInBox","x_min":0,"x_max":0,"y_min":0,"y_max":0,"z_min":0,"z_max":0,
             "allowed_ores":"Iron"})",
         K::InvalidType, "invalid type: string \"Iron\", expected a sequence"},
        {R"({"kind":"RestoreOresInBox","x_min":0,"x_max":0,"y_min":0,"y_max":0,"z_min":0,"z_max":0,
             "allowed_ores":["Iron",3]})",
         K::InvalidType, "invalid type: integer `3`, expected a string"},
        {R"({"kind":"SetWorldTime","date_time_ticks":9223372036854775808})", K::InvalidValue,
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"kind":"SetWorldTime","date_time_ticks":18446744073709551616})", K::InvalidType,
         "invalid type: floating point `1.8446744073709552e+19`, expected i64"},
        {R"({"kind":"SetWorldTime","date_time_ticks":"1"})", K::InvalidType,
         "invalid type: string \"1\", expected i64"},
        {R"({"kind":"SetWorldTime","days_past":2147483648})", K::InvalidValue,
         "invalid value: integer `2147483648`, expected i32"},
        {R"({"kind":"SetWorldTime","days_past":[1]})", K::InvalidType, "invalid type: sequence, expected i32"},
        {R"({"kind":"SetAtmosphereText","reference_id":{},"child":"a","value":"b"})", K::InvalidType,
         "invalid type: map, expected a string"},
        {R"({"kind":"SetThingText","reference_id":"a\"\\\n","child":1,"value":"b"})", K::InvalidType,
         "invalid type: integer `1`, expected a string"},
        {R"(["SetWorldTime",5])", K::InvalidLength,
         "invalid length 1, expected struct variant Edit::SetWorldTime with 2 elements"},
        {R"(["SetWorldTime",5,null,1])", K::InvalidLength, "invalid length 3, expected 2 elements in sequence"},
        {R"(["SetThingText","1"])", K::InvalidLength,
         "invalid length 1, expected struct variant Edit::SetThingText with 3 elements"},
        {R"(["SetThingNestedText"])", K::InvalidLength,
         "invalid length 0, expected struct variant Edit::SetThingNestedText with 4 elements"},
        {R"(["SetAtmosphereText","1","2"])", K::InvalidLength,
         "invalid length 2, expected struct variant Edit::SetAtmosphereText with 3 elements"},
        {R"(["RestoreOresInBox",1,2,3,4,5,6])", K::InvalidLength,
         "invalid length 6, expected struct variant Edit::RestoreOresInBox with 7 elements"},
        {R"(["SetThingText",1,"a","b"])", K::InvalidType, "invalid type: integer `1`, expected a string"},
        {R"([3,1])", K::InvalidType, "invalid type: integer `3`, expected variant identifier"},
    };
    for (const auto& c : cases) {
        auto r = Edit::deserialize(json::parse(c.input));
        // Stops at the first input wrongly accepted, as there is no error to inspect then;
        // mismatches in kind or message let the remaining rows run. The input is printed to
        // identify the row.
        ASSERT_FALSE(r.ok()) << c.input;
        EXPECT_EQ(r.error().kind, c.kind) << c.input;
        EXPECT_EQ(r.error().message(), c.message) << c.input;
    }
}

TEST(EditDecode, StringDescriptionEscapes) {
    // The value is built from the characters directly, without parsing. Quote, backslash and
    // newline get their short escapes, and the control character 1 becomes a four-digit one.
    EXPECT_EQ(describe_json_value(json("a\"b\\c\n\x01")), "string \"a\\\"b\\\\c\\n\\u0001\"");
    EXPECT_EQ(describe_json_value(json(false)), "boolean `false`");
    EXPECT_EQ(describe_json_value(json(-3)), "integer `-3`");
    EXPECT_EQ(describe_json_value(json(0.5)), "floating point `0.5`");
}
