#include "edits.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <thread>

#include "fixtures.h"
#include "realdata.h"
#include "terrain_archive.h"
#include "terrain_fixtures.h"
#include "world_data.h"
#include "world_meta.h"

using namespace stationeers;
namespace fx = velmora::fixtures;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

Edit decode_ok(const json& j) {
    auto r = Edit::deserialize(j);
    EXPECT_TRUE(r.ok()) << j.dump() << ": " << (r.ok() ? "" : r.error().message());
    return r.ok() ? std::move(r).value() : Edit{};
}

}  // namespace

// ---- edit requests ---------------------------------------------------------

TEST(EditDecode, AcceptedForms) {
    {
        Edit e = decode_ok(json::parse(R"({"kind":"SetWorldTime"})"));
        auto* t = std::get_if<Edit::SetWorldTime>(&e.v);
        ASSERT_TRUE(t);
        EXPECT_FALSE(t->date_time_ticks);
        EXPECT_FALSE(t->days_past);
    }
    {
        Edit e = decode_ok(json::parse(R"({"kind":"SetWorldTime","date_time_ticks":null,"days_past":3})"));
        auto& t = std::get<Edit::SetWorldTime>(e.v);
        EXPECT_FALSE(t.date_time_ticks);
        EXPECT_EQ(t.days_past, 3);
    }
    {
        Edit e = decode_ok(json::parse(
            R"({"kind":"SetWorldTime","date_time_ticks":-9223372036854775808,"days_past":-2147483648})"));
        auto& t = std::get<Edit::SetWorldTime>(e.v);
        EXPECT_EQ(t.date_time_ticks, INT64_MIN);
        EXPECT_EQ(t.days_past, INT32_MIN);
        Edit big = decode_ok(json::parse(R"({"kind":"SetWorldTime","date_time_ticks":9223372036854775807})"));
        EXPECT_EQ(std::get<Edit::SetWorldTime>(big.v).date_time_ticks, INT64_MAX);
    }
    {
        // The page's restore box spans every height.
        const char* box = R"({"kind":"RestoreOresInBox","x_min":-5,"x_max":5,"y_min":-2147483648,
                              "y_max":2147483647,"z_min":0,"z_max":1)";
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
        ASSERT_TRUE(std::get<Edit::RestoreOresInBox>(empty.v).allowed_ores);
        EXPECT_TRUE(std::get<Edit::RestoreOresInBox>(empty.v).allowed_ores->empty());
        Edit named = decode_ok(json::parse(std::string(box) + R"(,"allowed_ores":["Iron","Gold","Iron"]})"));
        EXPECT_EQ(*std::get<Edit::RestoreOresInBox>(named.v).allowed_ores,
                  (std::vector<std::string>{"Iron", "Gold", "Iron"}));
    }
    {
        // Extra members are ignored whatever they hold; "Kind" is not the tag.
        Edit e = decode_ok(json::parse(R"({"kind":"SetThingText","Kind":7,"note":{"a":[1]},"days_past":"x",
                                           "reference_id":"7","child":"CustomName","value":""})"));
        auto& t = std::get<Edit::SetThingText>(e.v);
        EXPECT_EQ(t.reference_id, "7");
        EXPECT_EQ(t.child, "CustomName");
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
        EXPECT_TRUE(std::holds_alternative<Edit::SetWorldTime>(e.v));
    }
    {
        Edit e = decode_ok(json::parse(R"(["SetWorldTime",5,null])"));
        auto& t = std::get<Edit::SetWorldTime>(e.v);
        EXPECT_EQ(t.date_time_ticks, 5);
        EXPECT_FALSE(t.days_past);
        Edit r = decode_ok(json::parse(R"(["RestoreOresInBox",1,2,3,4,5,6,["Iron"]])"));
        EXPECT_EQ(std::get<Edit::RestoreOresInBox>(r.v).z_max, 6);
    }
}

TEST(EditDecode, Failures) {
    struct Case {
        const char* input;
        EditDecodeError::Kind kind;
        const char* message;
    };
    using K = EditDecodeError::Kind;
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
        ASSERT_FALSE(r.ok()) << c.input;
        EXPECT_EQ(r.error().kind, c.kind) << c.input;
        EXPECT_EQ(r.error().message(), c.message) << c.input;
    }
}

TEST(EditDecode, StringDescriptionEscapes) {
    EXPECT_EQ(describe_json_value(json("a\"b\\c\n\x01")), "string \"a\\\"b\\\\c\\n\\u0001\"");
    EXPECT_EQ(describe_json_value(json(false)), "boolean `false`");
    EXPECT_EQ(describe_json_value(json(-3)), "integer `-3`");
    EXPECT_EQ(describe_json_value(json(0.5)), "floating point `0.5`");
}

// ---- XML rewrite -----------------------------------------------------------

namespace {

RewriteResult rewrite_ok(std::string_view doc, const SlotMap& slots) {
    auto r = rewrite_xml(doc, slots);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() ? std::move(r).value() : RewriteResult{};
}

std::string thing(const std::string& inner) { return "<ThingSaveData xsi:type=\"X\">" + inner + "</ThingSaveData>"; }
std::string world(const std::string& inner) { return "<WorldData><AllThings>" + inner + "</AllThings></WorldData>"; }

}  // namespace

TEST(XmlRewrite, EmptyMapCopiesEvenMalformedInput) {
    for (std::string doc : {std::string("\xEF\xBB\xBF<a></b>"), std::string("<<<"), std::string()}) {
        RewriteResult r = rewrite_ok(doc, {});
        EXPECT_EQ(r.bytes, doc);
        EXPECT_EQ(r.things_touched, 0u);
        EXPECT_EQ(r.atmospheres_touched, 0u);
        EXPECT_FALSE(r.time_set);
    }
}

TEST(XmlRewrite, ReplacesAThingChildEscapedAndKeepsEveryOtherByte) {
    const std::string before =
        "<WorldData><AllThings>\n  <ThingSaveData xsi:type=\"X\"><ReferenceId>7</ReferenceId>\r\n <CustomName>";
    const std::string after = "<!-- c --><Other a='1'>x</Other></ThingSaveData>\n</AllThings></WorldData>";
    // The end tag's blank before '>' is the one normalised byte besides the text.
    const std::string doc = before + "a&amp;b</CustomName >" + after;
    SlotMap slots{{Slot::thing_child("7", "CustomName"), "<it's>"}};
    RewriteResult r = rewrite_ok(doc, slots);
    EXPECT_EQ(r.bytes, before + "&lt;it&apos;s&gt;</CustomName>" + after);
    EXPECT_EQ(r.things_touched, 1u);
    EXPECT_EQ(r.atmospheres_touched, 0u);
    EXPECT_FALSE(r.time_set);
    EXPECT_EQ(r.matched.size(), 1u);
    EXPECT_TRUE(r.matched.count(Slot::thing_child("7", "CustomName")));
}

TEST(XmlRewrite, WhichElementsMatch) {
    struct Case {
        const char* name;
        std::string doc;
        SlotMap slots;
        std::string expected;
        std::uint32_t things, atmospheres;
        bool time;
    };
    const SlotMap name7{{Slot::thing_child("7", "CustomName"), "N"}};
    const Case cases[] = {
        {"a child before the ReferenceId is not replaced, the same child after it is",
         world(thing("<CustomName>a</CustomName><ReferenceId>7</ReferenceId><CustomName>b</CustomName>")), name7,
         world(thing("<CustomName>a</CustomName><ReferenceId>7</ReferenceId><CustomName>N</CustomName>")), 1, 0,
         false},
        {"an escaped reference id matches its unescaped key",
         world(thing("<ReferenceId>1&amp;2</ReferenceId><CustomName>b</CustomName>")),
         {{Slot::thing_child("1&2", "CustomName"), "N"}},
         world(thing("<ReferenceId>1&amp;2</ReferenceId><CustomName>N</CustomName>")), 1, 0, false},
        {"the escaped form of the key does not match",
         world(thing("<ReferenceId>1&amp;2</ReferenceId><CustomName>b</CustomName>")),
         {{Slot::thing_child("1&amp;2", "CustomName"), "N"}},
         world(thing("<ReferenceId>1&amp;2</ReferenceId><CustomName>b</CustomName>")), 0, 0, false},
        {"a deeper ReferenceId does not name the record",
         world(thing("<Inner><ReferenceId>7</ReferenceId></Inner><CustomName>b</CustomName>")), name7,
         world(thing("<Inner><ReferenceId>7</ReferenceId></Inner><CustomName>b</CustomName>")), 0, 0, false},
        {"a nested slot replaces only the leaf inside its container",
         world(thing("<ReferenceId>7</ReferenceId><x>0</x><WorldPosition><x>1</x><y>2</y><Deep><x>3</x></Deep>"
                     "</WorldPosition><Other><x>4</x></Other>")),
         {{Slot::thing_nested("7", "WorldPosition", "x"), "9"}},
         world(thing("<ReferenceId>7</ReferenceId><x>0</x><WorldPosition><x>9</x><y>2</y><Deep><x>3</x></Deep>"
                     "</WorldPosition><Other><x>4</x></Other>")),
         1, 0, false},
        {"a matched empty element keeps its attributes and gains the text",
         world(thing("<ReferenceId>7</ReferenceId><CustomName a=\"1\" /><Other/>")), name7,
         world(thing("<ReferenceId>7</ReferenceId><CustomName a=\"1\">N</CustomName><Other/>")), 1, 0, false},
        {"attributes of a matched empty leaf are copied as written",
         world(thing("<ReferenceId>7</ReferenceId><WorldPosition><x a='1'\tb=\"&amp;\"/></WorldPosition>")),
         {{Slot::thing_nested("7", "WorldPosition", "x"), "<5>"}},
         world(thing("<ReferenceId>7</ReferenceId><WorldPosition><x a='1'\tb=\"&amp;\">&lt;5&gt;</x>"
                     "</WorldPosition>")),
         1, 0, false},
        {"an empty nested leaf is matched too",
         world(thing("<ReferenceId>7</ReferenceId><WorldPosition><x/></WorldPosition>")),
         {{Slot::thing_nested("7", "WorldPosition", "x"), "5"}},
         world(thing("<ReferenceId>7</ReferenceId><WorldPosition><x>5</x></WorldPosition>")), 1, 0, false},
        {"a start tag directly followed by its end tag stays empty",
         world(thing("<ReferenceId>7</ReferenceId><CustomName></CustomName>")), name7,
         world(thing("<ReferenceId>7</ReferenceId><CustomName></CustomName>")), 0, 0, false},
        {"a CDATA section is kept",
         world(thing("<ReferenceId>7</ReferenceId><CustomName><![CDATA[x]]></CustomName>")), name7,
         world(thing("<ReferenceId>7</ReferenceId><CustomName><![CDATA[x]]></CustomName>")), 0, 0, false},
        {"text split by a comment is replaced once per run",
         world(thing("<ReferenceId>7</ReferenceId><CustomName>a<!--c-->b<?p?>c</CustomName>")), name7,
         world(thing("<ReferenceId>7</ReferenceId><CustomName>N<!--c-->N<?p?>N</CustomName>")), 1, 0, false},
        {"a ThingSaveData inside a record opens no record of its own",
         world(thing("<ReferenceId>1</ReferenceId>" + thing("<ReferenceId>7</ReferenceId><CustomName>b</CustomName>") +
                     "<CustomName>c</CustomName>")),
         {{Slot::thing_child("1", "CustomName"), "N"}, {Slot::thing_child("7", "CustomName"), "M"}},
         world(thing("<ReferenceId>1</ReferenceId>" + thing("<ReferenceId>7</ReferenceId><CustomName>b</CustomName>") +
                     "<CustomName>N</CustomName>")),
         1, 0, false},
        {"two records with one reference id both change and count once",
         world(thing("<ReferenceId>7</ReferenceId><CustomName>a</CustomName>") +
               thing("<ReferenceId>7</ReferenceId><CustomName>b</CustomName>")),
         name7,
         world(thing("<ReferenceId>7</ReferenceId><CustomName>N</CustomName>") +
               thing("<ReferenceId>7</ReferenceId><CustomName>N</CustomName>")),
         1, 0, false},
        {"replacing a text by itself still counts",
         world(thing("<ReferenceId>7</ReferenceId><CustomName>N</CustomName>")), name7,
         world(thing("<ReferenceId>7</ReferenceId><CustomName>N</CustomName>")), 1, 0, false},
        {"the last ReferenceId run of the record wins",
         world(thing("<ReferenceId>1</ReferenceId><ReferenceId>7</ReferenceId><CustomName>b</CustomName>")), name7,
         world(thing("<ReferenceId>1</ReferenceId><ReferenceId>7</ReferenceId><CustomName>N</CustomName>")), 1, 0,
         false},
        {"an atmosphere child, and no thing slot in an atmosphere",
         "<WorldData><Atmospheres><AtmosphereSaveData><ReferenceId>7</ReferenceId><Oxygen>1</Oxygen>"
         "<CustomName>x</CustomName><Position><x>1</x></Position></AtmosphereSaveData></Atmospheres></WorldData>",
         {{Slot::atmosphere_child("7", "Oxygen"), "2.5"},
          {Slot::thing_child("7", "CustomName"), "N"},
          {Slot::atmosphere_child("7", "x"), "9"}},
         "<WorldData><Atmospheres><AtmosphereSaveData><ReferenceId>7</ReferenceId><Oxygen>2.5</Oxygen>"
         "<CustomName>x</CustomName><Position><x>1</x></Position></AtmosphereSaveData></Atmospheres></WorldData>",
         0, 1, false},
        {"a root DateTime is replaced, a deeper one is not; WorldTime wins over MetaTime",
         "<WorldData><DateTime>1</DateTime><DaysPast>2</DaysPast><X><DateTime>3</DateTime></X></WorldData>",
         {{Slot::world_time("DateTime"), "10"}, {Slot::meta_time("DateTime"), "11"}, {Slot::meta_time("DaysPast"), "12"}},
         "<WorldData><DateTime>10</DateTime><DaysPast>12</DaysPast><X><DateTime>3</DateTime></X></WorldData>", 0, 0,
         true},
        {"a DateTime that is the root itself is no time",
         "<DateTime>1</DateTime>",
         {{Slot::world_time("DateTime"), "10"}}, "<DateTime>1</DateTime>", 0, 0, false},
        {"a ReferenceId itself can be a slot",
         world(thing("<ReferenceId>7</ReferenceId><ReferenceId>8</ReferenceId>")),
         {{Slot::thing_child("7", "ReferenceId"), "8"}},
         world(thing("<ReferenceId>8</ReferenceId><ReferenceId>8</ReferenceId>")), 1, 0, false},
    };
    for (const auto& c : cases) {
        RewriteResult r = rewrite_ok(c.doc, c.slots);
        EXPECT_EQ(r.bytes, c.expected) << c.name;
        EXPECT_EQ(r.things_touched, c.things) << c.name;
        EXPECT_EQ(r.atmospheres_touched, c.atmospheres) << c.name;
        EXPECT_EQ(r.time_set, c.time) << c.name;
    }
}

TEST(XmlRewrite, ByteOrderMarkEndTagBlanksAndDocType) {
    const SlotMap slots{{Slot::world_time("DaysPast"), "3"}};
    RewriteResult r = rewrite_ok("\xEF\xBB\xBF<!doctype  WorldData [<!ENTITY a 'b>'>]><WorldData><DaysPast>1</DaysPast >"
                                 "</WorldData\n>",
                                 slots);
    EXPECT_EQ(r.bytes, "<!DOCTYPE WorldData [<!ENTITY a 'b>'>]><WorldData><DaysPast>3</DaysPast></WorldData>");
    EXPECT_TRUE(r.time_set);
}

TEST(XmlRewrite, Failures) {
    const SlotMap slots{{Slot::thing_child("7", "CustomName"), "N"}};
    struct Case {
        const char* name;
        std::string doc;
    };
    const Case cases[] = {
        {"mismatched end tag", "<WorldData><a></b></WorldData>"},
        {"end tag with nothing open", "<a></a></a>"},
        {"undefined entity in a ReferenceId outside any record", "<W><ReferenceId>&nope;</ReferenceId></W>"},
        {"malformed character reference in a ReferenceId", world(thing("<ReferenceId>&#xZZ;</ReferenceId>"))},
        {"invalid UTF-8 in a ReferenceId", world(thing("<ReferenceId>\xFF</ReferenceId>"))},
        {"invalid UTF-8 in a start tag name", "<W\xC3><a/></W\xC3>"},
        {"invalid UTF-8 in an empty element name", "<W><a\xFF/></W>"},
        {"unclosed markup", "<W><a"},
    };
    for (const auto& c : cases) {
        auto r = rewrite_xml(c.doc, slots);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().kind, EditError::Kind::Xml) << c.name;
        EXPECT_EQ(r.error().message().rfind("xml rewrite: ", 0), 0u) << c.name;
    }
    // Elements still open at the end are not a failure: what was written is the result.
    RewriteResult open = rewrite_ok("<WorldData><ThingSaveData><ReferenceId>7</ReferenceId><CustomName>a", slots);
    EXPECT_EQ(open.bytes, "<WorldData><ThingSaveData><ReferenceId>7</ReferenceId><CustomName>N");
    // An undefined entity elsewhere is copied as it stands.
    RewriteResult other = rewrite_ok(world(thing("<ReferenceId>7</ReferenceId><Note>&nope;</Note>")), slots);
    EXPECT_EQ(other.things_touched, 0u);
}

TEST(XmlRewrite, UntouchedBytesSurviveAllKindsOfMarkup) {
    // CRLF line ends, comments, entities and character references, odd spacing, quotes
    // of both kinds, processing instructions, CDATA and non-ASCII text.
    const std::string head =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<!-- saved -->\r\n"
        "<WorldData  xmlns:xsi = 'http://www.w3.org/2001/XMLSchema-instance'\tId=\"x\" >\r\n"
        "  <Note>&lt;&#65;&#x42;&gt; &quot;q&quot; \xC3\xA9</Note>\r\n  <?pi some data?>\r\n"
        "  <AllThings>\r\n    <ThingSaveData xsi:type=\"A\">\r\n      <ReferenceId>42</ReferenceId>\r\n"
        "      <CustomName>";
    const std::string tail =
        "</CustomName>\r\n      <Data><![CDATA[<not markup>]]></Data>\r\n      <Empty   />\r\n"
        "    </ThingSaveData>\r\n  </AllThings>\r\n</WorldData>\r\n";
    const std::string doc = head + "Old &amp; name" + tail;
    RewriteResult r = rewrite_ok(doc, {{Slot::thing_child("42", "CustomName"), "New \"name\""}});
    EXPECT_EQ(r.bytes, head + "New &quot;name&quot;" + tail);
}

TEST(XmlRewrite, OneFieldOfTheRealWorldChangesOnlyItsBytes) {
    VELMORA_REAL_DATA_OR_SKIP(world, "saves/europa/world.xml");
    const std::string doc = fx::read_file(world);
    // The first named thing: its ReferenceId and the span of its CustomName text.
    const std::string open = "<CustomName>";
    const std::size_t name_at = doc.find(open);
    ASSERT_NE(name_at, std::string::npos);
    const std::size_t text_at = name_at + open.size();
    const std::size_t text_end = doc.find("</CustomName>", text_at);
    const std::size_t record = doc.rfind("<ThingSaveData", name_at);
    const std::size_t ref_at = doc.find("<ReferenceId>", record) + 13;
    const std::string ref = doc.substr(ref_at, doc.find('<', ref_at) - ref_at);
    ASSERT_LT(ref_at, name_at);

    RewriteResult r = rewrite_ok(doc, {{Slot::thing_child(ref, "CustomName"), "Renamed & <done>"}});
    std::string expected = doc;
    expected.replace(text_at, text_end - text_at, "Renamed &amp; &lt;done&gt;");
    EXPECT_EQ(r.bytes, expected);
    EXPECT_EQ(r.things_touched, 1u);

    // A nested field and the world time of the same document.
    RewriteResult t = rewrite_ok(doc, {{Slot::world_time("DaysPast"), "21"}});
    std::string expected_time = doc;
    const std::size_t days = doc.find("<DaysPast>20</DaysPast>");
    ASSERT_NE(days, std::string::npos);
    expected_time.replace(days + 10, 2, "21");
    EXPECT_EQ(t.bytes, expected_time);
    EXPECT_TRUE(t.time_set);
}

// Collects what a streamed rewrite hands on, piece by piece.
struct Pieces : ByteSink {
    std::vector<std::string> got;
    void append(std::string_view bytes) override { got.emplace_back(bytes); }
    std::string joined() const {
        std::string s;
        for (const auto& p : got) s += p;
        return s;
    }
};

TEST(XmlRewrite, StreamedOutputIsTheWholeOutputHandedOnAsThePassGoes) {
    std::vector<std::pair<std::string, std::string>> docs{
        {"realistic", fx::make_realistic_world_xml(5u << 20)},
        {"with a byte-order mark", "\xEF\xBB\xBF" + fx::make_realistic_world_xml(3u << 20)},
    };
    // Every end tag with a blank before its '>', which the rewrite drops: nearly every
    // other event is then rewritten, wherever a step of the hand-over falls, and the
    // result is the document written without the blanks.
    {
        const std::string plain = fx::make_realistic_world_xml(3u << 20);
        std::string blanks;
        std::size_t done = 0;
        for (std::size_t at = plain.find("</"); at != std::string::npos; at = plain.find("</", at + 2)) {
            const std::size_t close = plain.find('>', at);
            blanks.append(plain, done, close - done).append(" ");
            done = close;
        }
        blanks.append(plain, done);
        const SlotMap nothing{{Slot::thing_child("no such id", "CustomName"), "x"}};
        Pieces pieces;
        ASSERT_TRUE(rewrite_xml(blanks, nothing, pieces).ok());
        EXPECT_TRUE(pieces.joined() == plain);
        EXPECT_TRUE(rewrite_ok(blanks, nothing).bytes == plain);
        // An event long enough to pass a step of the hand-over by itself, and rewritten:
        // the hand-over must stop short of it.
        Pieces long_text;
        auto r = rewrite_xml("<WorldData><DaysPast>" + std::string(5u << 20, '7') + "</DaysPast></WorldData>",
                             {{Slot::world_time("DaysPast"), "21"}}, long_text);
        ASSERT_TRUE(r.ok());
        EXPECT_TRUE(r->time_set);
        EXPECT_TRUE(long_text.joined() == "<WorldData><DaysPast>21</DaysPast></WorldData>");
    }
    const fs::path real = fs::path(VELMORA_REALDATA) / "saves" / "europa" / "world.xml";
    std::error_code ec;
    if (fs::exists(real, ec)) docs.emplace_back("real", fx::read_file(real));
    for (const auto& [label, doc] : docs) {
        SCOPED_TRACE(label);
        // Edits near the start and the end, and one that matches nothing.
        const std::size_t last_ref = doc.find("<ReferenceId>", doc.rfind("<ThingSaveData")) + 13;
        const std::string last = doc.substr(last_ref, doc.find('<', last_ref) - last_ref);
        const SlotMap slots{{Slot::world_time("DaysPast"), "21"},
                            {Slot::thing_child(last, "PrefabName"), "Renamed <x>"},
                            {Slot::thing_child("no such id", "CustomName"), "x"}};
        RewriteResult whole = rewrite_ok(doc, slots);
        ASSERT_EQ(whole.things_touched, 1u);
        Pieces pieces;
        auto streamed = rewrite_xml(doc, slots, pieces);
        ASSERT_TRUE(streamed.ok()) << streamed.error().message();
        EXPECT_TRUE(pieces.joined() == whole.bytes);
        EXPECT_TRUE(streamed->bytes.empty());
        EXPECT_EQ(streamed->matched, whole.matched);
        EXPECT_EQ(streamed->things_touched, whole.things_touched);
        EXPECT_EQ(streamed->time_set, whole.time_set);
        // Handed on in steps, not at the end in one piece.
        EXPECT_GE(pieces.got.size(), doc.size() / (2u << 20));
        for (const auto& p : pieces.got) EXPECT_LT(p.size(), (1u << 20) + (64u << 10));
    }

    // A failure late in the document comes after much of it was handed on.
    std::string bad = fx::make_realistic_world_xml(3u << 20);
    bad.insert(bad.rfind("</AllThings>"), "<Broken></Wrong>");
    Pieces pieces;
    auto failed = rewrite_xml(bad, {{Slot::world_time("DaysPast"), "1"}}, pieces);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().kind, EditError::Kind::Xml);
    EXPECT_GT(pieces.joined().size(), 2u << 20);
}

// The rewrite in pieces against the single pass over the same document: the same
// bytes and findings, or the same failure.
void expect_pieces_match_one_pass(const std::string& doc, const SlotMap& slots, std::size_t piece_bytes,
                                  const std::string& label) {
    SCOPED_TRACE(label + ", pieces of " + std::to_string(piece_bytes));
    auto one = rewrite_xml(doc, slots);
    Pieces pieces;
    auto cut = detail::rewrite_xml_in_pieces(doc, slots, pieces, piece_bytes);
    ASSERT_EQ(cut.ok(), one.ok()) << (one.ok() ? cut.error().message() : one.error().message());
    if (!one.ok()) {
        EXPECT_EQ(cut.error().message(), one.error().message());
        return;
    }
    EXPECT_TRUE(pieces.joined() == one->bytes);
    EXPECT_EQ(cut->matched, one->matched);
    EXPECT_EQ(cut->things_touched, one->things_touched);
    EXPECT_EQ(cut->atmospheres_touched, one->atmospheres_touched);
    EXPECT_EQ(cut->time_set, one->time_set);
}

TEST(XmlRewrite, InPiecesIsTheSinglePass) {
    const SlotMap slots{{Slot::world_time("DaysPast"), "21"},
                        {Slot::thing_child("7", "CustomName"), "Seven & co"},
                        {Slot::thing_nested("8", "WorldPosition", "x"), "1.5"},
                        {Slot::atmosphere_child("9", "Oxygen"), "0"}};
    const std::string seven = thing("<ReferenceId>7</ReferenceId><CustomName>a</CustomName>");
    const std::string eight = thing("<ReferenceId>8</ReferenceId><WorldPosition><x>0</x></WorldPosition>");
    std::string many;
    for (int i = 0; i < 300; ++i) many += thing("<ReferenceId>" + std::to_string(100 + i) + "</ReferenceId><CustomName>n</CustomName >");
    const std::string atmos = "<Atmospheres><AtmosphereSaveData><ReferenceId>9</ReferenceId><Oxygen>3</Oxygen>"
                              "</AtmosphereSaveData></Atmospheres>";
    auto doc = [&](const std::string& things) {
        return "<WorldData><DaysPast>1</DaysPast><AllThings>" + things + "</AllThings>" + atmos + "</WorldData>";
    };
    const std::vector<std::pair<std::string, std::string>> cases{
        {"records only", doc(many + seven + many + eight + many)},
        {"byte-order mark", "\xEF\xBB\xBF" + doc(seven + many + eight)},
        // A cut point inside markup that hides it: the piece before is cut off.
        {"cut inside a comment", doc(many + "<!-- " + many + " -->" + seven + many + eight)},
        {"cut inside CDATA", doc(many + "<Note><![CDATA[" + many + "]]></Note>" + seven + many)},
        {"cut inside the first piece's comment", "<WorldData><!--" + many + "-->" + doc(seven + many)},
        // A record opened inside another record: a piece ends with a record open.
        {"nested records", doc(many + "<ThingSaveData><ReferenceId>5</ReferenceId>" + many + seven +
                               "</ThingSaveData>" + eight + many)},
        {"cut at a record of another depth", doc(many + "<Box>" + many + "</Box>" + seven + many)},
        {"long stretch without records", doc(many + "<Terrain>" + std::string(40000, 'q') + "</Terrain>" + seven + many)},
        {"a failure late on", doc(many + seven + many + "<Broken></Wrong>" + many)},
        {"a failure in a ReferenceId", doc(many + thing("<ReferenceId>&nope;</ReferenceId>") + many)},
        {"cut off at the very end", doc(many + seven) + "<!-- <ThingSaveData>"},
        {"records after the root", doc(many) + many},
    };
    for (const auto& [label, text] : cases)
        for (std::size_t piece : {64u, 1000u, 7000u}) expect_pieces_match_one_pass(text, slots, piece, label);

    // Random documents, mostly well formed, that put cut points everywhere the reader's
    // state differs: inside records, comments, CDATA, other elements, after a failure.
    const std::vector<std::string> leaves{
        "<ReferenceId>7</ReferenceId>", "<ReferenceId>8</ReferenceId>", "<CustomName>a</CustomName>",
        "<WorldPosition><x>2</x></WorldPosition>", "<!-- <ThingSaveData> -->", "<![CDATA[<ThingSaveData>]]>",
        "<DaysPast>4</DaysPast>", "text &amp; more", "<E/>", "<ThingSaveData/>", "<?pi <ThingSaveData?>",
        "<CustomName />", "\n  "};
    const std::vector<std::string> names{"ThingSaveData", "ThingSaveData", "ThingSaveData", "Box", "WorldPosition"};
    const std::vector<std::string> hazards{"<!--", "-->", "<![CDATA[", "]]>", "</Wrong>", "<ReferenceId>&nope;</ReferenceId>"};
    std::mt19937 rng(20261216);
    std::size_t joined = 0;
    for (int round = 0; round < 300; ++round) {
        std::string text = "<WorldData><AllThings>";
        std::vector<std::string> open;
        const int n = 100 + static_cast<int>(rng() % 400);
        for (int i = 0; i < n; ++i) {
            const unsigned pick = rng() % 100;
            if (pick < 25) {
                open.push_back(names[rng() % names.size()]);
                text += "<" + open.back() + ">";
            } else if (pick < 50 && !open.empty()) {
                text += "</" + open.back() + (rng() % 4 == 0 ? " >" : ">");
                open.pop_back();
            } else if (pick < 99 || round % 2 == 0) {
                text += leaves[rng() % leaves.size()];
            } else {
                text += hazards[rng() % hazards.size()];
            }
        }
        while (!open.empty()) {
            text += "</" + open.back() + ">";
            open.pop_back();
        }
        text += "</AllThings></WorldData>";
        joined += text.size();
        expect_pieces_match_one_pass(text, slots, 64 + rng() % 300, "random document " + std::to_string(round));
        if (::testing::Test::HasFailure()) break;
    }

    // The real save, cut in many places.
    const fs::path real = fs::path(VELMORA_REALDATA) / "saves" / "europa" / "world.xml";
    std::error_code ec;
    if (!fs::exists(real, ec)) GTEST_SKIP() << "no real save at " << real;
    const std::string europa = fx::read_file(real);
    const std::size_t name = europa.rfind("<ReferenceId>", europa.find("<CustomName>")) + 13;
    const SlotMap real_slots{{Slot::world_time("DaysPast"), "21"},
                             {Slot::thing_child(europa.substr(name, europa.find('<', name) - name), "CustomName"), "R"}};
    expect_pieces_match_one_pass(europa, real_slots, 64 << 10, "real save");
}

TEST(XmlRewrite, CharacterCheck) {
    EXPECT_TRUE(check_xml_chars("plain \t\r\n \xC3\xA9 \xF0\x9F\x98\x80 \xEF\xBF\xBD").ok);
    // The last and first allowed characters around each gap of the character range.
    for (const char* edge : {"\x20", "\xED\x9F\xBF" /* U+D7FF */, "\xEE\x80\x80" /* U+E000 */,
                             "\xEF\xBF\xBD" /* U+FFFD */, "\xF0\x90\x80\x80" /* U+10000 */,
                             "\xF4\x8F\xBF\xBF" /* U+10FFFF */}) {
        const XmlCharCheck r = check_xml_chars(std::string("a") + edge + "b");
        EXPECT_TRUE(r.ok) << std::hex << (r.bad ? static_cast<std::uint32_t>(*r.bad) : 0u);
    }
    struct Case {
        std::string text;
        std::optional<char32_t> bad;
    };
    const Case cases[] = {
        {std::string("a\x01"), 0x1}, {std::string("\x1F"), 0x1F}, {std::string("a\0b", 3), 0x0},
        {"\xEF\xBF\xBE", 0xFFFE},     {"\xEF\xBF\xBF", 0xFFFF},     {"\xFF", std::nullopt},
    };
    for (const auto& c : cases) {
        XmlCharCheck r = check_xml_chars(c.text);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.bad, c.bad);
    }
}

// ---- applying edits --------------------------------------------------------

namespace {

// Edge 8 ground of type 2 below y 4; one ore-77 vein at world (-1, 1, 0) with two mined
// entries, one ore-88 vein at world (2, 1, 2) with one.
std::string small_terrain() {
    fx::TerrainPlan plan;
    plan.max_depth = 3;
    plan.ground_height = 4;
    plan.ground_type = 2;
    fx::VeinPlan a;
    a.ax = -1;
    a.ay = 1;
    a.az = 0;
    a.ore_hash = 77;
    a.entries = {{0, 0, 0, false, 0}, {1, 0, 0, false, 0}, {0, 0, 1, true, 0}};
    fx::VeinPlan b;
    b.ax = 2;
    b.ay = 1;
    b.az = 2;
    b.ore_hash = 88;
    b.entries = {{0, 0, 0, false, 0}};
    plan.veins = {a, b};
    return fx::terrain_dat(plan);
}

struct SaveFiles {
    fx::ScratchDir dir{"velmora-edits"};
    fs::path save = dir.path() / "World.save";
    std::string world_xml, meta_xml, terrain;

    SaveFiles() : SaveFiles(default_world()) {}
    explicit SaveFiles(std::string world, std::string meta = fx::WorldMetaXmlBuilder::typical().build(),
                       std::string terrain_dat = small_terrain())
        : world_xml(std::move(world)), meta_xml(std::move(meta)), terrain(std::move(terrain_dat)) {
        fx::write_save(save, world_xml, meta_xml, terrain);
    }

    static std::string default_world() {
        fx::WorldXmlBuilder b;
        b.structure(1, "StructureWallIron", 100.5, 3, 100.5);
        b.human(2, "Ann", 50, 1, 50);
        b.add_thing("ItemSaveData").reference_id(3).prefab("ItemKitWall").custom_name("Kit");
        b.atmosphere(10, 1, 2, 3, 20.5, 70.25, 1000, 8);
        return b.build();
    }

    // Every entry of the folder with its bytes.
    std::vector<std::pair<std::string, std::string>> folder() const {
        std::vector<std::pair<std::string, std::string>> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir.path(), ec))
            out.emplace_back(e.path().filename().string(), fx::read_file(e.path()));
        std::sort(out.begin(), out.end());
        return out;
    }
};

const Clock kClock = [] { return std::chrono::sys_days{std::chrono::year{2026} / 1 / 5} + std::chrono::hours{9}; };

Result<ApplySummary, EditError> run_apply(const SaveFiles& s, std::vector<Edit> edits, const OreHashMap& hashes = {}) {
    return apply_edits_with_ore_hashes(s.save, edits, hashes, kClock);
}

ApplySummary apply_ok(const SaveFiles& s, std::vector<Edit> edits, const OreHashMap& hashes = {}) {
    auto r = run_apply(s, std::move(edits), hashes);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() ? std::move(r).value() : ApplySummary{};
}

Edit thing_text(std::string ref, std::string child, std::string value) {
    return Edit{Edit::SetThingText{std::move(ref), std::move(child), std::move(value)}};
}
Edit box(std::int32_t x0, std::int32_t x1, std::int32_t z0, std::int32_t z1,
         std::optional<std::vector<std::string>> ores = std::nullopt) {
    return Edit{Edit::RestoreOresInBox{x0, x1, INT32_MIN, INT32_MAX, z0, z1, std::move(ores)}};
}
Edit world_time(std::optional<std::int64_t> ticks, std::optional<std::int32_t> days) {
    return Edit{Edit::SetWorldTime{ticks, days}};
}

std::string member_of(const fs::path& save, const char* name) { return fx::read_zip_entry(save, name); }
std::string member(const SaveFiles& s, const char* name) { return member_of(s.save, name); }

}  // namespace

TEST(ApplyEdits, NothingToDoTouchesNothing) {
    // An empty list does not even open the save.
    auto none = apply_edits_with_ore_hashes("/nonexistent/World.save", {}, {});
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none->things_modified + none->atmospheres_modified + none->veins_touched + none->blocks_restored +
                  none->voxels_refilled,
              0u);
    EXPECT_FALSE(none->time_set);
    EXPECT_TRUE(none->backup_path.empty());

    SaveFiles s;
    const auto before = s.folder();
    ApplySummary empty_time = apply_ok(s, {world_time(std::nullopt, std::nullopt)});
    EXPECT_TRUE(empty_time.backup_path.empty());
    EXPECT_FALSE(empty_time.time_set);
    // A box with nothing mined inside restores nothing and rewrites nothing.
    ApplySummary nothing = apply_ok(s, {box(500, 600, 500, 600)});
    EXPECT_EQ(nothing.blocks_restored, 0u);
    EXPECT_TRUE(nothing.backup_path.empty());
    EXPECT_EQ(s.folder(), before);
}

TEST(ApplyEdits, TextAndTimeEditsRewriteBothDocumentsBehindABackup) {
    SaveFiles s;
    const std::string old_bytes = fx::read_file(s.save);
    ApplySummary r = apply_ok(s, {thing_text("2", "CustomName", "first"), world_time(-5, std::nullopt),
                                  thing_text("2", "CustomName", "Bea & Co"),
                                  Edit{Edit::SetThingNestedText{"1", "WorldPosition", "y", "7"}},
                                  Edit{Edit::SetAtmosphereText{"10", "Oxygen", "1.5"}}});
    EXPECT_EQ(r.things_modified, 2u);
    EXPECT_EQ(r.atmospheres_modified, 1u);
    EXPECT_TRUE(r.time_set);
    EXPECT_EQ(r.blocks_restored, 0u);
    const fs::path backup = s.dir.path() / "World.save.bak-20260105T0900Z";
    EXPECT_EQ(r.backup_path, backup.string());
    EXPECT_EQ(fx::read_file(backup), old_bytes);

    const std::string w = member(s, "world.xml");
    EXPECT_NE(w.find("<CustomName>Bea &amp; Co</CustomName>"), std::string::npos);
    EXPECT_EQ(w.find("first"), std::string::npos);
    EXPECT_NE(w.find("<DateTime>-5</DateTime>"), std::string::npos);
    EXPECT_NE(w.find("<DaysPast>20</DaysPast>"), std::string::npos);
    EXPECT_NE(w.find("<Oxygen>1.5</Oxygen>"), std::string::npos);
    auto overlay = WorldOverlay::from_bytes(w);
    ASSERT_TRUE(overlay.ok());
    ASSERT_EQ(overlay->structures.size(), 1u);
    EXPECT_EQ(overlay->structures[0].y, 7.0);
    const std::string m = member(s, "world_meta.xml");
    EXPECT_NE(m.find("<DateTime>-5</DateTime>"), std::string::npos);
    EXPECT_NE(m.find("<DaysPast>20</DaysPast>"), std::string::npos);
    EXPECT_EQ(member(s, "terrain.dat"), s.terrain);
}

TEST(ApplyEdits, TimeFoundOnlyInTheMetaDocument) {
    SaveFiles s(world(thing("<ReferenceId>1</ReferenceId>")));
    ApplySummary r = apply_ok(s, {world_time(std::nullopt, 4)});
    EXPECT_TRUE(r.time_set);
    // Only DaysPast changes: the DateTime beside it is left as it was.
    std::string expected_meta = s.meta_xml;
    const std::size_t days = expected_meta.find("<DaysPast>20</DaysPast>");
    ASSERT_NE(days, std::string::npos);
    expected_meta.replace(days, 23, "<DaysPast>4</DaysPast>");
    EXPECT_EQ(member(s, "world_meta.xml"), expected_meta);
    EXPECT_EQ(member(s, "world.xml"), s.world_xml);
}

TEST(ApplyEdits, ValidationFailuresLeaveEveryFileAsItWas) {
    fx::WorldXmlBuilder b;
    b.structure(1, "StructureWall", 10.7, 0, 0);
    b.structure(2, "StructureWall", -0.9, 50, -0.9);
    b.add_thing("StructureSaveData").reference_id(3).prefab("StructureNan").position(fx::Position{"nan", "0", "nan"});
    b.structure(4, "StructureWall", 3e10, 0, 0);
    b.add_thing("ItemSaveData").reference_id(5).prefab("ItemWrench").position(1000, 0, 1000);
    b.human(6, "Ann", 0, 0, 0);
    const std::string doc = b.build();

    struct Case {
        const char* name;
        std::vector<Edit> edits;
        std::string message;
    };
    const Case cases[] = {
        {"10.7 lies inside x_max 10", {box(10, 10, 0, 0)}, "validation: 1 structure(s) inside restore box"},
        {"-0.9 and NaN count as 0, whatever the height", {box(0, 0, 0, 0)},
         "validation: 2 structure(s) inside restore box"},
        {"huge values clamp to the range's end", {box(INT32_MAX, INT32_MAX, -1, 1)},
         "validation: 1 structure(s) inside restore box"},
        {"the first blocking box decides, after clear ones", {box(500, 600, 0, 0), box(-1, 11, -1, 1), box(0, 0, 0, 0)},
         "validation: 3 structure(s) inside restore box"},
        {"a blocked box wins over edits before it", {thing_text("6", "CustomName", "B"), box(-1, 11, -1, 1)},
         "validation: 3 structure(s) inside restore box"},
        {"an unknown reference id", {thing_text("99", "CustomName", "x")},
         "validation: 1 edit(s) matched nothing in the save (first: thing 99 CustomName)"},
        {"an absent element, counted with the others",
         {thing_text("6", "CustomName", "ok"), thing_text("6", "Missing", "x"),
          Edit{Edit::SetThingNestedText{"6", "WorldPosition", "w", "1"}}, Edit{Edit::SetAtmosphereText{"6", "Oxygen", "1"}},
          world_time(1, std::nullopt)},
         "validation: 3 edit(s) matched nothing in the save (first: thing 6 Missing)"},
        {"a control character in a new text", {thing_text("6", "CustomName", "a\x07")},
         "validation: the new text of thing 6 CustomName holds the character U+0007, which XML does not allow"},
        {"invalid UTF-8 in a new text", {thing_text("6", "CustomName", "\xC3")},
         "validation: the new text of thing 6 CustomName is not valid UTF-8"},
    };
    for (const auto& c : cases) {
        SaveFiles s(doc);
        const auto before = s.folder();
        auto r = run_apply(s, c.edits);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().kind, EditError::Kind::Validation) << c.name;
        EXPECT_EQ(r.error().message(), c.message) << c.name;
        EXPECT_EQ(s.folder(), before) << c.name;
    }
    SaveFiles s(doc);
    EXPECT_TRUE(run_apply(s, {box(11, -11, INT32_MIN, INT32_MAX)}).ok()) << "an inverted box never blocks";
}

TEST(ApplyEdits, UnmatchedWorldTimeIsReported) {
    SaveFiles s(world(""), "<WorldMetaData><DateTime>1</DateTime></WorldMetaData>");
    const auto before = s.folder();
    auto r = run_apply(s, {world_time(5, 6)});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "validation: 1 edit(s) matched nothing in the save (first: DaysPast)");
    EXPECT_EQ(s.folder(), before);

    // One time edit that misses both of its elements is still one edit; a second edit
    // for the same time counts on its own.
    SaveFiles none(world(""), "<WorldMetaData></WorldMetaData>");
    const auto none_before = none.folder();
    auto both = run_apply(none, {world_time(5, 6)});
    ASSERT_FALSE(both.ok());
    EXPECT_EQ(both.error().message(), "validation: 1 edit(s) matched nothing in the save (first: DateTime)");
    auto twice = run_apply(none, {world_time(5, 6), world_time(std::nullopt, 2)});
    ASSERT_FALSE(twice.ok());
    EXPECT_EQ(twice.error().message(), "validation: 2 edit(s) matched nothing in the save (first: DateTime)");
    EXPECT_EQ(none.folder(), none_before);
}

TEST(ApplyEdits, OtherFailures) {
    {
        SaveFiles s("<WorldData><a></b></WorldData>", "<WorldMetaData");
        auto r = run_apply(s, {world_time(1, std::nullopt)});
        ASSERT_FALSE(r.ok());
        // world.xml fails before world_meta.xml, itself malformed, is read.
        EXPECT_EQ(r.error().kind, EditError::Kind::Xml);
        EXPECT_EQ(r.error().message().rfind("xml rewrite: mismatched end tag", 0), 0u) << r.error().message();
    }
    {
        SaveFiles s(SaveFiles::default_world(), fx::WorldMetaXmlBuilder::typical().build(), "xyz");
        auto r = run_apply(s, {box(-5, 5, -5, 5)});
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, EditError::Kind::Terrain);
        EXPECT_EQ(r.error().message().rfind("terrain: ", 0), 0u);
    }
    {
        SaveFiles s;
        fx::write_zip(s.save, {fx::ZipEntry{"world.xml", s.world_xml}});
        auto r = run_apply(s, {world_time(1, std::nullopt)});
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, EditError::Kind::Archive);
        EXPECT_EQ(r.error().message(),
                  "save archive: save archive " + s.save.string() + " does not contain world_meta.xml");
    }
}

TEST(ApplyEdits, LargeWorldIsRewrittenAsItIsWrittenOut) {
    const std::string doc = fx::make_realistic_world_xml(6u << 20);
    const std::size_t last_ref = doc.find("<ReferenceId>", doc.rfind("<ThingSaveData")) + 13;
    const std::string last = doc.substr(last_ref, doc.find('<', last_ref) - last_ref);
    {
        // The member holds exactly what the rewrite in one piece gives.
        SaveFiles s(doc);
        ApplySummary r = apply_ok(s, {thing_text(last, "PrefabName", "Renamed"), world_time(5, 6)});
        EXPECT_EQ(r.things_modified, 1u);
        EXPECT_TRUE(r.time_set);
        EXPECT_FALSE(r.backup_path.empty());
        const SlotMap slots{{Slot::thing_child(last, "PrefabName"), "Renamed"},
                            {Slot::world_time("DateTime"), "5"},
                            {Slot::world_time("DaysPast"), "6"}};
        EXPECT_TRUE(member(s, "world.xml") == rewrite_ok(doc, slots).bytes);
        EXPECT_TRUE(fx::read_file(r.backup_path) == fx::read_file(s.save.string() + ".bak-20260105T0900Z"));
    }
    // Failures found only late in the pass, after much of the new document was written
    // out, leave the folder as it was: no backup, no temporary archive.
    std::string broken = doc;
    broken.insert(broken.rfind("</AllThings>"), "<Broken></Wrong>");
    struct Case {
        const char* name;
        std::string world;
        std::vector<Edit> edits;
        EditError::Kind kind;
    } cases[] = {
        {"malformed near the end", broken, {thing_text(last, "PrefabName", "x")}, EditError::Kind::Xml},
        {"an edit that matches nothing", doc, {thing_text(last, "NoSuchChild", "x")}, EditError::Kind::Validation},
    };
    for (const auto& c : cases) {
        SaveFiles s(c.world);
        const auto before = s.folder();
        auto r = run_apply(s, c.edits);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().message();
        EXPECT_TRUE(s.folder() == before) << c.name;
    }
}

// world.xml is inflated in the background while the archive is written; where that
// fails, the result is still what a plain reading of the member makes of it.
TEST(ApplyEdits, WorldInflatedAlongsideFailsAndSucceedsAsAPlainReadingDoes) {
    const std::string doc = fx::make_realistic_world_xml(3u << 20);
    const std::size_t last_ref = doc.find("<ReferenceId>", doc.rfind("<ThingSaveData")) + 13;
    const std::string last = doc.substr(last_ref, doc.find('<', last_ref) - last_ref);
    const std::string meta = fx::WorldMetaXmlBuilder::typical().build();
    const auto good = fx::raw_deflated("world.xml", doc);
    auto bad_crc = good;
    bad_crc.crc32 ^= 1;
    auto cut_short = good;
    cut_short.payload.resize(good.payload.size() / 2);
    std::string malformed = doc;
    malformed.insert(malformed.find("<ThingSaveData"), "<Broken></Wrong>");
    auto bad_early = fx::raw_deflated("world.xml", malformed);
    bad_early.crc32 ^= 1;
    auto larger_than_declared = good;
    larger_than_declared.uncompressed_size = static_cast<std::uint32_t>(doc.size() / 3);
    struct Case {
        const char* name;
        fx::RawZipEntry world;
        std::string meta;
        std::vector<Edit> edits;
        bool ok;
    } cases[] = {
        {"intact", good, meta, {thing_text(last, "PrefabName", "Renamed")}, true},
        {"CRC-32 mismatch", bad_crc, meta, {thing_text(last, "PrefabName", "Renamed")}, false},
        {"stream cut short", cut_short, meta, {thing_text(last, "PrefabName", "Renamed")}, false},
        {"larger than declared", larger_than_declared, meta, {thing_text(last, "PrefabName", "Renamed")}, true},
        // world.xml's failure comes before that of world_meta.xml, read meanwhile, and
        // before what the rewrite finds in its first bytes.
        {"CRC-32 mismatch, meta malformed", bad_crc, "<WorldMetaData", {world_time(5, 6)}, false},
        {"CRC-32 mismatch, malformed early", bad_early, meta, {thing_text(last, "PrefabName", "x")}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SaveFiles s;
        fx::write_raw_zip(s.save, {fx::raw_deflated("world_meta.xml", c.meta), c.world,
                                   fx::raw_deflated("terrain.dat", small_terrain())});
        const auto before = s.folder();
        const auto plain = read_member(s.save, "world.xml");
        ASSERT_EQ(plain.ok(), c.ok);
        auto r = run_apply(s, c.edits);
        ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error().message());
        if (!c.ok) {
            EXPECT_EQ(r.error().message(), EditError::from_archive(plain.error()).message());
            EXPECT_TRUE(s.folder() == before);
            continue;
        }
        EXPECT_EQ(r->things_modified, 1u);
        EXPECT_TRUE(member(s, "world.xml") == rewrite_ok(doc, {{Slot::thing_child(last, "PrefabName"), "Renamed"}}).bytes);
        EXPECT_EQ(s.folder().size(), 2u);  // the save and one backup
    }
}

TEST(ApplyEdits, RestoreBoxesWithOreFilters) {
    SaveFiles s;
    // Box 0 covers both veins with no filter entry; box 2 asks for an ore that is not there.
    {
        SaveFiles t;
        ApplySummary r = apply_ok(t, {box(-10, 10, -10, 10), thing_text("2", "CustomName", "x"), box(-10, 10, -10, 10)});
        EXPECT_EQ(r.veins_touched, 2u);
        EXPECT_EQ(r.blocks_restored, 3u);
        EXPECT_EQ(r.voxels_refilled, 3u);
        EXPECT_FALSE(r.backup_path.empty());
        auto terrain = TerrainArchive::parse(member(t, "terrain.dat"));
        ASSERT_TRUE(terrain.ok());
        for (const auto& v : terrain->veins)
            for (const auto& e : v.entries) EXPECT_TRUE(e.present);
    }
    {
        // An empty set restores nothing in its box; the other box restores only its ore.
        ApplySummary r = apply_ok(s, {box(-10, 10, -10, 10, std::vector<std::string>{}), box(-10, 10, -10, 10)},
                                  {{0, {}}, {1, {88}}});
        EXPECT_EQ(r.veins_touched, 1u);
        EXPECT_EQ(r.blocks_restored, 1u);
        auto terrain = TerrainArchive::parse(member(s, "terrain.dat"));
        ASSERT_TRUE(terrain.ok());
        EXPECT_FALSE(terrain->veins[0].entries[0].present);
        EXPECT_TRUE(terrain->veins[1].entries[0].present);
        // The world documents were not replaced.
        EXPECT_EQ(member(s, "world.xml"), s.world_xml);
    }
}

namespace {
fs::path g_autosave_from, g_autosave_to;

// The game saving again while edits are applied: a new file renamed over the save after
// the edits read it and before the rewrite wrote anything.
void autosave_when_the_rewrite_starts(detail::RewritePhase phase) {
    if (phase != detail::RewritePhase::Starting) return;
    std::error_code ec;
    fs::rename(g_autosave_from, g_autosave_to, ec);
}

// The document with the text of its one element `name` (of text `old`, when given) replaced.
std::string with_text(std::string doc, const std::string& name, const std::string& text, const std::string& old = {}) {
    const std::string open = "<" + name + ">" + old, close = "</" + name + ">";
    const std::size_t at = doc.find(open);
    EXPECT_NE(at, std::string::npos) << open;
    EXPECT_EQ(doc.find(open, at + 1), std::string::npos) << open << " appears twice";
    const std::size_t from = at + name.size() + 2;
    doc.replace(from, doc.find(close, from) - from, text);
    return doc;
}
}  // namespace

// The game saving again while edits are applied, after they read the save: the apply
// replaces nothing, and says so, whatever it found to write. The game's save stays, and
// so does the backup of the save the edits read.
TEST(ApplyEdits, AnAutosaveWhileTheEditsAreAppliedIsNeverThrownAway) {
    fx::ScratchDir dir("velmora-autosave");
    const fs::path save = dir.path() / "World.save";
    const std::string world_a = SaveFiles::default_world();
    const std::string meta_a = fx::WorldMetaXmlBuilder::typical().build();
    fx::write_zip(save, {fx::ZipEntry("notes.txt", "kept from the save the edits read"),
                         fx::ZipEntry("world.xml", world_a), fx::ZipEntry("world_meta.xml", meta_a),
                         fx::ZipEntry("terrain.dat", small_terrain())});
    const std::string before = fx::read_file(save);
    // The autosave differs in every member and holds one more.
    fx::TerrainPlan plan_b = fx::synthetic_terrain_plan(3);
    for (auto& vein : plan_b.veins) vein.ore_hash = 5;
    g_autosave_from = dir.path() / "autosave.zip";
    g_autosave_to = save;
    fx::write_zip(g_autosave_from, {fx::ZipEntry("notes.txt", "from the autosave"),
                                    fx::ZipEntry("world.xml", with_text(world_a, "CustomName", "Autosaved", "Ann")),
                                    fx::ZipEntry("world_meta.xml", with_text(meta_a, "DaysPast", "21")),
                                    fx::ZipEntry("terrain.dat", fx::terrain_dat(plan_b)),
                                    fx::ZipEntry("autosave.txt", "only in the autosave")});
    const std::string autosaved = fx::read_file(g_autosave_from);

    // Every member is read and would be replaced: the overlay's world.xml, both documents
    // and terrain.dat.
    detail::set_rewrite_hooks({autosave_when_the_rewrite_starts, nullptr});
    auto r = apply_edits_with_ore_hashes(save, {thing_text("2", "CustomName", "Renamed"), world_time(42, std::nullopt),
                                                box(-10, 10, -10, 10)},
                                         {}, kClock);
    detail::set_rewrite_hooks({});
    ASSERT_FALSE(fs::exists(g_autosave_from)) << "the autosave did not happen";
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, EditError::Kind::Archive);
    EXPECT_EQ(r.error().message(),
              "save archive: the save changed on disk while it was being written; nothing was replaced — open it "
              "again and repeat the edits");
    EXPECT_TRUE(fx::read_file(save) == autosaved);
    const fs::path backup = dir.path() / "World.save.bak-20260105T0900Z";
    EXPECT_TRUE(fx::read_file(backup) == before);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"World.save", backup.filename().string()}));
}

// A save holding one kept entry twice, as some tools write them: both are kept, in the
// archive's order.
TEST(ApplyEdits, ASaveWithADuplicatedKeptEntryCanBeEdited) {
    fx::ScratchDir dir("velmora-duplicate");
    const fs::path save = dir.path() / "World.save";
    const std::string terrain = small_terrain();
    fx::write_raw_zip(save, {fx::raw_deflated("world.xml", SaveFiles::default_world()),
                             fx::raw_deflated("world_meta.xml", fx::WorldMetaXmlBuilder::typical().build()),
                             fx::raw_deflated("terrain.dat", terrain), fx::raw_stored("terrain.dat", "an older copy")});
    auto r = apply_edits_with_ore_hashes(save, {thing_text("2", "CustomName", "Renamed")}, {}, kClock);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->things_modified, 1u);
    std::vector<std::string> names;
    for (const auto& e : fx::list_zip(save)) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"world_meta.xml", "terrain.dat", "terrain.dat", "world.xml"}));
    // The first of the two is the one readers find; the second is there all the same.
    EXPECT_TRUE(member_of(save, "terrain.dat") == terrain);
    int err = 0;
    zip_t* za = zip_open(save.c_str(), ZIP_RDONLY, &err);
    ASSERT_NE(za, nullptr);
    zip_file_t* zf = zip_fopen_index(za, 2, 0);
    ASSERT_NE(zf, nullptr);
    char second[64] = {};
    EXPECT_EQ(zip_fread(zf, second, sizeof second), 13);
    zip_fclose(zf);
    zip_discard(za);
    EXPECT_STREQ(second, "an older copy");
    EXPECT_EQ(with_text(SaveFiles::default_world(), "CustomName", "Renamed", "Ann"), member_of(save, "world.xml"));
}

// Stops a process applying edits at each phase of the archive rewrite and kills it there
// with SIGKILL: at every phase the save still opens and holds exactly its old or its new
// bytes, a backup that exists holds exactly the old ones, and the next apply succeeds.
namespace {
int g_stop_pipe = -1;
detail::RewritePhase g_stop_at;

void stop_here(detail::RewritePhase phase) {
    if (phase != g_stop_at) return;
    const char c = 1;
    (void)!::write(g_stop_pipe, &c, 1);
    for (;;) ::pause();
}
}  // namespace

// Both where files can be made unnamed and where they cannot (FAT, some network file
// systems), when every file of a rewrite has a name while it is written.
TEST(ApplyEdits, SigkillAtEveryPhaseOfTheRewriteLeavesAUsableSave) {
    using Phase = detail::RewritePhase;
    fx::ScratchDir dir("velmora-kill");
    const fs::path save = dir.path() / "World.save";
    const fs::path backup = dir.path() / "World.save.bak-20260105T0900Z";
    fx::write_save(save, fx::make_realistic_world_xml(1u << 20), fx::WorldMetaXmlBuilder::typical().build(),
                   small_terrain());
    const std::string old_bytes = fx::read_file(save);
    const std::vector<Edit> edits{world_time(42, 7)};

    auto reset = [&] {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir.path(), ec))
            if (e.path() != save) fs::remove(e.path(), ec);
        fx::write_file(save, old_bytes);
    };
    auto names_in_folder = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    // The rewrite's temporary files: the save's name with ".tmp-" and eight letters.
    auto temporaries = [&] {
        std::vector<fs::path> out;
        for (const auto& name : names_in_folder())
            if (name.rfind("World.save.tmp-", 0) == 0 && name.size() == 23) out.push_back(dir.path() / name);
        return out;
    };
    auto reference = apply_edits_with_ore_hashes(save, edits, {}, kClock);
    ASSERT_TRUE(reference.ok()) << reference.error().message();
    const std::string new_bytes = fx::read_file(save);
    ASSERT_NE(new_bytes, old_bytes);

    struct Case {
        Phase phase;
        const char* name;
        bool save_is_new;
        bool backup_exists;
        // What has a name besides the save and the backup: nothing, the temporary archive
        // (complete or not) or the backup in the making.
        enum Named { Nothing, Temporary, HalfTemporary, HalfBackup };
        Named with_unnamed_files, named_only;
    } cases[] = {
        {Phase::Starting, "nothing written yet", false, false, Case::Nothing, Case::Nothing},
        {Phase::BackupWriting, "backup being written", false, false, Case::Nothing, Case::HalfBackup},
        {Phase::BackupDone, "backup done", false, true, Case::Nothing, Case::Nothing},
        {Phase::TemporaryHalfWritten, "temporary archive half written", false, true, Case::Nothing,
         Case::HalfTemporary},
        {Phase::TemporaryComplete, "temporary archive complete, not renamed", false, true, Case::Temporary,
         Case::Temporary},
        {Phase::Renamed, "renamed, folder not flushed", true, true, Case::Nothing, Case::Nothing},
    };
    for (const bool no_unnamed_files : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (no_unnamed_files ? ", named files only" : ", unnamed files"));
            const Case::Named named = no_unnamed_files ? c.named_only : c.with_unnamed_files;
            reset();
            int fds[2];
            ASSERT_EQ(::pipe(fds), 0);
            const pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                ::close(fds[0]);
                g_stop_pipe = fds[1];
                g_stop_at = c.phase;
                detail::set_rewrite_hooks({stop_here, nullptr, no_unnamed_files});
                auto r = apply_edits_with_ore_hashes(save, edits, {}, kClock);
                _exit(r.ok() ? 0 : 1);  // never reached the phase
            }
            ::close(fds[1]);
            char c1 = 0;
            const ssize_t got = ::read(fds[0], &c1, 1);  // the child's end closes if it exits first
            ::close(fds[0]);
            kill(pid, SIGKILL);
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            ASSERT_EQ(got, 1) << "the child ended without reaching the phase";
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

            auto meta = read_member(save, "world_meta.xml");
            ASSERT_TRUE(meta.ok()) << meta.error().message();
            const std::string now = fx::read_file(save);
            EXPECT_TRUE(now == (c.save_is_new ? new_bytes : old_bytes));
            EXPECT_EQ(fs::exists(backup), c.backup_exists);
            if (c.backup_exists) {
                EXPECT_TRUE(fx::read_file(backup) == old_bytes);
            }
            // No other backup, whole or partial, and nothing else but a temporary file,
            // which cannot be taken for a backup.
            const auto left = temporaries();
            std::vector<std::string> expected{"World.save"};
            if (c.backup_exists) expected.push_back(backup.filename().string());
            if (named != Case::Nothing) {
                ASSERT_EQ(left.size(), 1u);
                expected.push_back(left[0].filename().string());
            }
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(names_in_folder(), expected);
            if (named == Case::Temporary) {
                EXPECT_TRUE(fx::read_file(left[0]) == new_bytes);
            }
            if (named == Case::HalfTemporary) {
                EXPECT_LT(fs::file_size(left[0]), new_bytes.size());
            }
            if (named == Case::HalfBackup) {
                EXPECT_LT(fs::file_size(left[0]), old_bytes.size());
            }

            // Whatever was left behind, the next apply goes through and leaves nothing
            // of its own.
            const auto leftovers = temporaries();
            auto again = apply_edits_with_ore_hashes(save, edits, {}, kClock);
            ASSERT_TRUE(again.ok()) << again.error().message();
            EXPECT_TRUE(fx::read_file(save) == new_bytes);
            EXPECT_EQ(temporaries(), leftovers);
        }
    }
}
