/*
 * Pins down what `WorldDetail` reads from a world.xml and what it leaves out. Small documents go
 * through `from_bytes`, and the resulting records are compared for nesting, defaults, repeated
 * elements, undecodable text, sections and error kinds. Further tests read through a save archive,
 * where an error keeps the message of its cause. The last group runs on real saves and compares
 * the records with counts from a plain text search, which shares no logic with the reader.
 * `things_doc` supplies the section that thing records need, and `read_ok` turns a failed read
 * into a test failure plus an empty detail.
 */
#include "world_detail.h"

#include "detail_fixtures.h"
#include "fixtures.h"
#include "install_fixtures.h"
#include "realdata.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>

namespace stationeers {
namespace {

// One document with every record kind and the awkward cases of each section.
constexpr std::string_view kWorld = velmora::fixtures::kDetailWorldXml;

// The empty detail returned after a failure makes the callers' ASSERT on a list size stop them
// before they index into it.
WorldDetail read_ok(std::string_view xml) {
    auto r = WorldDetail::from_bytes(xml);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() ? std::move(r).value() : WorldDetail{};
}

// Thing records count only inside `<AllThings>`, so a body tested without this wrapper would yield
// no things at all.
std::string things_doc(std::string_view body) {
    return "<W><AllThings>" + std::string(body) + "</AllThings></W>";
}

TEST(WorldDetail, SyntheticWorldRecords) {
    const WorldDetail d = read_ok(kWorld);
    // The sizes are asserted, not just expected, because the lines below index into these lists.
    ASSERT_EQ(d.things.size(), 5u);
    ASSERT_EQ(d.humans.size(), 1u);
    ASSERT_EQ(d.chips.size(), 1u);
    ASSERT_EQ(d.atmospheres.size(), 2u);

    const Human& h = d.humans[0];
    EXPECT_EQ(h.state, "Alive");  // an empty State tag leaves it alone
    EXPECT_EQ(h.health_current, 0.0);
    // Human and thing number 0 come from the same record. The human's health is a plain number
    // that falls back to 0.0, while the thing's is optional and stays unset.
    EXPECT_FALSE(d.things[0].health_current.has_value());
    EXPECT_TRUE(std::isinf(h.mood));
    EXPECT_EQ(h.hygiene, 5.0);  // Unicode blanks around a number are trimmed
    EXPECT_EQ(h.hydration, 0.00001);  // the damage Hydration does not touch the vital
    EXPECT_EQ(h.damage.hydration, 4.0);
    EXPECT_EQ(h.currency, 0);  // beyond int32
    EXPECT_TRUE(std::signbit(h.damage.decay));

    EXPECT_EQ(d.chips[0].line_count, 3);
    EXPECT_EQ(d.things[2].reference_id, "12");  // a nested ReferenceId is not the record's
    EXPECT_EQ(d.things[3].quantity, "");        // CDATA is not read
    EXPECT_EQ(d.things[3].custom_name, "");     // unknown entity: empty text

    const auto& gases = d.atmospheres[0].gases;
    ASSERT_EQ(gases.size(), 3u);  // nothing from inside Mix or Direction
    EXPECT_TRUE(std::isnan(gases[0].second));
}

TEST(WorldDetail, TypeAttributeAndCounts) {
    // Seven elements are written but six records result, since the self-closing first one gives
    // none. A bare `type` attribute is not the record's type, whereas `p:q:type` is accepted, so
    // the first record kept is a B.
    const WorldDetail d = read_ok(things_doc(
        R"(<ThingSaveData type="A" xsi:type="B"/>)"  // empty element: no record
        R"(<ThingSaveData type="A" p:q:type="B"></ThingSaveData>)"
        R"(<ThingSaveData xsi:type="C&amp;"></ThingSaveData>)"
        R"(<ThingSaveData xsi:type="B" xsi:kind="Z"></ThingSaveData>)"
        R"(<ThingSaveData xsi:type="A"></ThingSaveData>)"
        R"(<ThingSaveData xsi:type="A"></ThingSaveData>)"
        "<ThingSaveData xsi:type=\"\xFF\"></ThingSaveData>"));
    ASSERT_EQ(d.things.size(), 6u);
    EXPECT_EQ(d.things[0].xsi_type, "B");
    EXPECT_EQ(d.things[1].xsi_type, "C&amp;");  // attribute values are taken as written
    // The lone byte 0xFF is not UTF-8 and is replaced by U+FFFD, whose three bytes stand here.
    EXPECT_EQ(d.things[5].xsi_type, "\xEF\xBF\xBD");
    // Counts run from highest to lowest, and equal counts go by name. B reaches 2 through the
    // `p:q:type` record and the one with the extra `xsi:kind`, so it ties with A and follows it.
    const ThingTypeCounts want{{"A", 2}, {"B", 2}, {"C&amp;", 1}, {"\xEF\xBF\xBD", 1}};
    EXPECT_EQ(d.thing_type_counts, want);
}

TEST(WorldDetail, NestedRecordStartDropsTheOuterRecord) {
    // The inner start tag discards what the outer record had gathered, including its ReferenceId
    // 1. The inner end tag completes the only record, and the outer end tag then finds none open,
    // so neither the list nor the type counts mention Outer.
    const WorldDetail d = read_ok(things_doc(
        "<ThingSaveData xsi:type=\"Outer\"><ReferenceId>1</ReferenceId><Inner>"
        "<ThingSaveData xsi:type=\"Inner\"><PrefabName>P</PrefabName></ThingSaveData>"
        "</Inner></ThingSaveData>"));
    ASSERT_EQ(d.things.size(), 1u);
    EXPECT_EQ(d.things[0].xsi_type, "Inner");
    EXPECT_EQ(d.things[0].reference_id, "");
    EXPECT_EQ(d.things[0].prefab, "P");
    const ThingTypeCounts want{{"Inner", 1}};
    EXPECT_EQ(d.thing_type_counts, want);
}

TEST(WorldDetail, ThingNumbersAndTexts) {
    // An empty optional means that the field must be unset, which is different from an expected
    // 0.0.
    struct Case {
        std::string body;
        std::optional<double> power;
        std::optional<double> health;
        std::string custom_name;
    };
    // A repeated element replaces the earlier value even when it cannot be parsed, so 1e3 followed
    // by x leaves the power unset. `1.` and `.5` are numbers, `1 2` is not, and 1e400 overflows to
    // infinity instead of failing. Text with a bad reference or broken UTF-8 is dropped whole:
    // `x&#0;` gives an empty name, not x. The name two levels down in `<Deep>` does not replace
    // the direct child's a.
    const Case cases[] = {
        {"<PowerStored>12.5</PowerStored>", 12.5, {}, ""},
        {"<PowerStored>1e3</PowerStored>", 1000.0, {}, ""},
        {"<PowerStored>1e3</PowerStored><PowerStored>x</PowerStored>", {}, {}, ""},
        {"<PowerStored>0</PowerStored><HealthCurrent>.5</HealthCurrent>", 0.0, 0.5, ""},
        {"<PowerStored>1.</PowerStored><HealthCurrent>1e400</HealthCurrent>", 1.0, INFINITY, ""},
        {"<PowerStored>&amp;</PowerStored><HealthCurrent>1 2</HealthCurrent>", {}, {}, ""},
        {"<PowerStored>5<!--c-->6</PowerStored>", 6.0, {}, ""},  // the last piece wins
        {"<CustomName>a &lt;b&gt; &#x41;&#66;</CustomName>", {}, {}, "a <b> AB"},
        {"<CustomName>x</CustomName><CustomName />", {}, {}, ""},
        {"<CustomName>x&#0;</CustomName>", {}, {}, ""},
        {"<CustomName>bad \xC3</CustomName>", {}, {}, ""},
        {"<CustomName>caf\xC3\xA9</CustomName>", {}, {}, "caf\xC3\xA9"},
        {"<CustomName>a</CustomName><Deep><Deeper><CustomName>b</CustomName></Deeper></Deep>", {}, {}, "a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const WorldDetail d = read_ok(things_doc("<ThingSaveData>" + c.body + "</ThingSaveData>"));
        ASSERT_EQ(d.things.size(), 1u);
        EXPECT_EQ(d.things[0].power_stored, c.power);
        EXPECT_EQ(d.things[0].health_current, c.health);
        EXPECT_EQ(d.things[0].custom_name, c.custom_name);
    }
}

// Only what an edit can reach is read: a record's direct children, the coordinates
// directly inside its own position and the values directly inside its DamageState.
TEST(WorldDetail, FieldsComeFromTheRecordsDirectChildren) {
    // Each wanted value has a decoy of the same name deeper down. Most decoys come after the real
    // element, so a reader that ignored depth would overwrite the right value and be noticed.
    const WorldDetail d = read_ok(
        "<W><AllThings>"
        "<ThingSaveData xsi:type=\"HumanSaveData\"><ReferenceId>1</ReferenceId><Quantity>3</Quantity>"
        "<Reagents><Reagent><Quantity>9</Quantity><ReferenceId>99</ReferenceId></Reagent></Reagents>"
        "<Slot><CustomName>slot</CustomName><PowerStored>5</PowerStored><WorldPosition><x>7</x></WorldPosition>"
        "<DamageState><Brute>8</Brute></DamageState></Slot>"
        "<WorldPosition><x>1</x><Inner><y>6</y></Inner><z>2</z></WorldPosition>"
        "<DamageState><Burn>4</Burn><Deep><Toxic>5</Toxic></Deep><Stun>1</Stun></DamageState>"
        "<Item><Mood>9</Mood><Mood/></Item></ThingSaveData>"
        "<ThingSaveData><Wrap><ReferenceId>5</ReferenceId><ReferenceId/></Wrap></ThingSaveData>"
        "</AllThings><Atmospheres><AtmosphereSaveData><ReferenceId>100</ReferenceId><Oxygen>2</Oxygen>"
        "<Direction><x>1</x><y>0</y><z>-1</z></Direction><Sub><Volume>3</Volume><ReferenceId>7</ReferenceId></Sub>"
        "<Position><x>4</x><Deep><z>9</z></Deep></Position></AtmosphereSaveData></Atmospheres></W>");
    ASSERT_EQ(d.things.size(), 2u);
    const Thing& t = d.things[0];
    EXPECT_EQ(t.reference_id, "1");
    EXPECT_EQ(t.quantity, "3");
    EXPECT_EQ(t.custom_name, "");
    EXPECT_FALSE(t.power_stored.has_value());
    // The y of 6 sits inside `<Inner>`, so y keeps its 0. The z after that element is still read,
    // which shows that leaving the nested element returns to the position. The x of 7 belongs to
    // the slot's own position.
    EXPECT_EQ(t.position, (DetailPosition{1, 0, 2}));
    ASSERT_EQ(d.humans.size(), 1u);
    // Brute 8 belongs to the slot's DamageState and Toxic 5 is one level too deep, so both remain
    // 0. Burn and Stun, on either side of the nested element, are taken.
    EXPECT_EQ(d.humans[0].damage.brute, 0.0);
    EXPECT_EQ(d.humans[0].damage.burn, 4.0);
    EXPECT_EQ(d.humans[0].damage.toxic, 0.0);
    EXPECT_EQ(d.humans[0].damage.stun, 1.0);
    EXPECT_EQ(d.humans[0].mood, 0.0);
    // This record's only ids are inside `<Wrap>`. It is still a record, just one without an id.
    EXPECT_EQ(d.things[1].reference_id, "");
    ASSERT_EQ(d.atmospheres.size(), 1u);
    const Atmosphere& a = d.atmospheres[0];
    EXPECT_EQ(a.reference_id, "100");
    EXPECT_EQ(a.volume, 0.0);
    // Neither the coordinates of `<Direction>` nor the contents of `<Sub>` become gases, so Oxygen
    // is the single entry.
    EXPECT_EQ(a.gases, (GasList{{"Oxygen", 2.0}}));
    EXPECT_EQ(a.position, (DetailPosition{4, 0, 0}));
}

TEST(WorldDetail, UndecodableTextsTakeTheDefaults) {
    // Numbers whose text holds a reference that cannot be resolved, or bytes that are
    // not UTF-8, are read from the empty text: the digits beside the fault never count.
    const WorldDetail d = read_ok(
        "<W><AllThings><ThingSaveData xsi:type=\"HumanSaveData\">"
        "<PowerStored>1&foo;</PowerStored><HealthCurrent>2&#xZ;</HealthCurrent>"
        "<Mood>5&bogus;</Mood><Nutrition>3\xFF</Nutrition><DaysLived>3&#;</DaysLived>"
        "<Currency>4&amp</Currency><DamageState><Brute>6&lt</Brute></DamageState>"
        "<WorldPosition><x>1&foo;</x><y>2</y></WorldPosition><State>ok&nbsp;</State>"
        "</ThingSaveData></AllThings>"
        "<Atmospheres><AtmosphereSaveData><Volume>8&x;</Volume><Oxygen>1&nope;</Oxygen>"
        "<Nitrogen>2</Nitrogen></AtmosphereSaveData></Atmospheres></W>");
    ASSERT_EQ(d.things.size(), 1u);
    ASSERT_EQ(d.humans.size(), 1u);
    // Optional fields become unset when their text cannot be decoded, while the plain numbers of
    // the human and the atmosphere become 0.
    EXPECT_FALSE(d.things[0].power_stored.has_value());
    EXPECT_FALSE(d.things[0].health_current.has_value());
    // A bad coordinate costs only itself: x falls to 0 and y keeps its 2.
    EXPECT_EQ(d.things[0].position, (DetailPosition{0, 2, 0}));
    const Human& h = d.humans[0];
    EXPECT_EQ(h.mood, 0.0);
    EXPECT_EQ(h.nutrition, 0.0);
    EXPECT_EQ(h.days_lived, 0);
    EXPECT_EQ(h.currency, 0);
    EXPECT_EQ(h.damage.brute, 0.0);
    EXPECT_EQ(h.state, "");
    ASSERT_EQ(d.atmospheres.size(), 1u);
    EXPECT_EQ(d.atmospheres[0].volume, 0.0);
    // Oxygen's undecodable amount keeps it off the list altogether instead of listing it with 0.
    const GasList want{{"Nitrogen", 2.0}};
    EXPECT_EQ(d.atmospheres[0].gases, want);
}

TEST(WorldDetail, Positions) {
    struct Case {
        std::string body;
        std::optional<DetailPosition> pos;
    };
    // An opened WorldPosition sets a position even if no coordinate in it is usable, whereas the
    // self-closing form leaves it unset. Names must match exactly, so `X` and `xx` are ignored. A
    // no-break space before the digit or a decimal comma makes a coordinate 0. A second
    // WorldPosition starts again from zeros, so the x of 1 is not carried over to {0, 2, 0}. The
    // literal is split before the 4 because the hex escape would otherwise take that digit in.
    const Case cases[] = {
        {"<WorldPosition><x>4</x></WorldPosition>", DetailPosition{4, 0, 0}},
        {"<WorldPosition />", std::nullopt},
        {"<WorldPosition><X>4</X><xx>5</xx><z>1e3</z></WorldPosition>", DetailPosition{0, 0, 1000}},
        {"<WorldPosition><x>\xC2\xA0" "4</x></WorldPosition>", DetailPosition{0, 0, 0}},
        {"<WorldPosition><x>1,5</x><y>-2</y></WorldPosition>", DetailPosition{0, -2, 0}},
        {"<WorldPosition><x>1</x></WorldPosition><WorldPosition><y>2</y></WorldPosition>",
         DetailPosition{0, 2, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const WorldDetail d = read_ok(things_doc("<ThingSaveData>" + c.body + "</ThingSaveData>"));
        ASSERT_EQ(d.things.size(), 1u);
        EXPECT_EQ(d.things[0].position, c.pos);
    }
    // A record left open at the end of the input yields nothing, and is no error.
    EXPECT_TRUE(read_ok("<W><AllThings><ThingSaveData><WorldPosition><x>1</x>").things.empty());
}

TEST(WorldDetail, ChipLineCount) {
    // The count is one more than the number of line feeds, except that empty text has 0 lines. So
    // `a&#10;` counts 2 because of the empty line after the break, and a carriage return with its
    // line feed counts as one break. References are resolved before counting.
    const std::pair<std::string_view, int> cases[] = {
        {"", 0}, {"a", 1}, {"a&#10;", 2}, {"a&#13;&#10;b", 2}, {"a\nb\nc", 3}};
    for (const auto& [src, lines] : cases) {
        SCOPED_TRACE(src);
        const WorldDetail d = read_ok(things_doc(
            "<ThingSaveData xsi:type=\"ProgrammableChipSaveData\"><SourceCode>" + std::string(src) +
            "</SourceCode></ThingSaveData>"));
        ASSERT_EQ(d.chips.size(), 1u);
        EXPECT_EQ(d.chips[0].line_count, lines);
    }
    // An empty SourceCode tag clears an earlier text.
    const WorldDetail d = read_ok(things_doc(
        "<ThingSaveData xsi:type=\"ProgrammableChipSaveData\"><SourceCode>x</SourceCode><SourceCode/>"
        "</ThingSaveData>"));
    ASSERT_EQ(d.chips.size(), 1u);
    EXPECT_EQ(d.chips[0].source_code, "");
    EXPECT_EQ(d.chips[0].line_count, 0);
}

TEST(WorldDetail, RecordsOutsideTheirSectionAreIgnored) {
    // Each kind of record is placed in a section that belongs to another kind. Being in some known
    // section is not enough.
    const WorldDetail d = read_ok(
        "<W><Atmospheres><ThingSaveData><ReferenceId>1</ReferenceId></ThingSaveData></Atmospheres>"
        "<AllThings><AtmosphereSaveData><Oxygen>1</Oxygen></AtmosphereSaveData>"
        "<Room><RoomId>1</RoomId><Grid></Grid></Room></AllThings>"
        "<Rooms><AtmosphereSaveData/></Rooms></W>");
    EXPECT_TRUE(d.things.empty());
    EXPECT_TRUE(d.atmospheres.empty());
    EXPECT_TRUE(d.rooms.empty());
    // A thing that is not read must not be counted by type either.
    EXPECT_TRUE(d.thing_type_counts.empty());
}

// Older game versions keep the world's things under <Things> of <WorldData> in place of
// <AllThings>. Those records are not read, and the detail says they are there; what
// marks the layout is a record in that very place, nothing like it elsewhere.
TEST(WorldDetail, ThingsInTheOlderLayoutAreMarkedNotRead) {
    // A human is used so that one record would show in both the things and the humans if it were
    // read.
    const std::string human =
        "<ThingSaveData xsi:type=\"HumanSaveData\"><ReferenceId>7</ReferenceId>"
        "<PrefabName>Character</PrefabName></ThingSaveData>";
    // `older` is the expected layout mark and `things` the number of records that must be read all
    // the same.
    struct Case {
        std::string doc;
        bool older;
        std::size_t things;
    };
    // The mark needs the exact path WorldData, Things, ThingSaveData, with a record that is not
    // self-closing. An empty `<Things>`, an extra level such as `<List>` or `<Base>`, or another
    // root name leaves it off. Where a human is nested in a bare ThingSaveData under
    // `<AllThings>`, the inner record replaces the outer one, so one thing remains.
    const Case cases[] = {
        {"<WorldData><Things>" + human + "</Things></WorldData>", true, 0},
        {"<?xml version=\"1.0\"?><WorldData a=\"b\"><Rooms/><Things>\n  " + human + human +
             "\n</Things><Atmospheres/></WorldData>",
         true, 0},
        // Both layouts: what stands under <AllThings> is read, the rest is still not.
        {"<WorldData><AllThings>" + human + "</AllThings><Things>" + human + "</Things></WorldData>", true, 1},
        {"<WorldData><AllThings>" + human + "</AllThings></WorldData>", false, 1},
        {"<WorldData><Things/></WorldData>", false, 0},
        {"<WorldData><Things></Things></WorldData>", false, 0},
        {"<WorldData><Things><ThingSaveData xsi:type=\"HumanSaveData\"/></Things></WorldData>", false, 0},
        {"<WorldData><Things><List>" + human + "</List></Things></WorldData>", false, 0},
        {"<WorldData><Base><Things>" + human + "</Things></Base></WorldData>", false, 0},
        {"<World><Things>" + human + "</Things></World>", false, 0},
        {"<WorldData><Thing>" + human + "</Thing></WorldData>", false, 0},
        {"<WorldData><AllThings><ThingSaveData><Things>" + human + "</Things></ThingSaveData></AllThings></WorldData>",
         false, 1},
        // Read as records there, since <AllThings> made them so.
        {"<WorldData><AllThings><Things>" + human + "</Things></AllThings></WorldData>", false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.doc);
        const WorldDetail d = read_ok(c.doc);
        EXPECT_EQ(d.things_in_older_layout, c.older);
        EXPECT_EQ(d.things.size(), c.things);
        // Each record that survives in these cases is a human, so the two lists have equal
        // lengths.
        EXPECT_EQ(d.humans.size(), c.things);
    }

    // The rest of the document is read as ever.
    const WorldDetail d = read_ok(
        "<WorldData><Things>" + human +
        "</Things><Atmospheres><AtmosphereSaveData><ReferenceId>1</ReferenceId>"
        "<ThingReferenceId>7</ThingReferenceId><Oxygen>2</Oxygen></AtmosphereSaveData></Atmospheres>"
        "<Rooms><Room><RoomId>3</RoomId><Grid></Grid></Room></Rooms></WorldData>");
    EXPECT_TRUE(d.things_in_older_layout);
    EXPECT_TRUE(d.thing_type_counts.empty());
    ASSERT_EQ(d.atmospheres.size(), 1u);
    // The link to thing 7 is kept as text although no thing with that id was read, so an id here
    // need not be found in `things`.
    EXPECT_EQ(d.atmospheres[0].thing_reference_id, "7");
    ASSERT_EQ(d.rooms.size(), 1u);
}

TEST(WorldDetail, SectionTagInsideRecord) {
    // A section element inside a record switches the section there; once it ends, the
    // record's own end tag finds no section and the record yields nothing.
    const WorldDetail d = read_ok(
        "<W><AllThings><ThingSaveData xsi:type=\"Lost\"><Rooms></Rooms><ReferenceId>1</ReferenceId>"
        "</ThingSaveData></AllThings>"
        "<AllThings><ThingSaveData xsi:type=\"T\"><AllThings/></ThingSaveData></AllThings></W>");
    // The pair `<Rooms></Rooms>` ends the section for the first record, which is lost. The
    // self-closing `<AllThings/>` in the second leaves the section as it was, so T is kept.
    ASSERT_EQ(d.things.size(), 1u);
    EXPECT_EQ(d.things[0].xsi_type, "T");
}

TEST(WorldDetail, AtmosphereGases) {
    // Zero amounts are left out in each spelling, `0`, `-0` and ` 0.0 `, but nan is not equal to
    // zero and stays. Settings and links such as AutoVent or CleanBurnRate are left out although
    // their values are not zero. `<Other>` goes because its text is no number, and the Steam
    // inside `<Deep>` and the Oxygen inside `<Position>` because they are not direct children.
    const WorldDetail d = read_ok(
        "<W><Atmospheres><AtmosphereSaveData>"
        "<Oxygen>0</Oxygen><Oxygen>-0</Oxygen><Oxygen> 0.0 </Oxygen><Oxygen>nan</Oxygen>"
        "<AutoVent>1</AutoVent><PressureLock>1</PressureLock><AtmosphereType>2</AtmosphereType>"
        "<CleanBurnRate>1</CleanBurnRate><MothershipReferenceId>4021</MothershipReferenceId>"
        "<Direction>1</Direction><Direction><x>1</x></Direction>"
        "<Water>2</Water><Water>3</Water><Other>x</Other><Deep><Steam>-1.5</Steam></Deep><Steam>-1.5</Steam>"
        "<Gas\xFF>1</Gas\xFF><Position><x>1</x><Oxygen>9</Oxygen></Position>"
        "</AtmosphereSaveData></Atmospheres></W>");
    ASSERT_EQ(d.atmospheres.size(), 1u);
    const auto& g = d.atmospheres[0].gases;
    ASSERT_EQ(g.size(), 5u);
    EXPECT_EQ(g[0].first, "Oxygen");
    // NaN is not equal to itself, so this entry is checked by name and `isnan` and not as a pair
    // like the others.
    EXPECT_TRUE(std::isnan(g[0].second));
    // Repeated gases stay separate entries in document order; the amounts 2 and 3 are not summed.
    EXPECT_EQ(g[1], (std::pair<std::string, double>{"Water", 2}));
    EXPECT_EQ(g[2], (std::pair<std::string, double>{"Water", 3}));
    EXPECT_EQ(g[3], (std::pair<std::string, double>{"Steam", -1.5}));
    // The bad byte in the element name is replaced by U+FFFD, so the name handed on is valid
    // UTF-8.
    EXPECT_EQ(g[4], (std::pair<std::string, double>{"Gas\xEF\xBF\xBD", 1}));
    EXPECT_EQ(d.atmospheres[0].position, (DetailPosition{1, 0, 0}));
}

TEST(WorldDetail, Rooms) {
    // Each grid counts for the id in force when it is met. In the first room one grid falls to 3
    // and, after the id changes, two fall to 4. The nested Room clears the id 5, so its grid has
    // no id and is not counted. Room 6 gets its own grid and the one in `<x:Room>`, which makes 2.
    const WorldDetail d = read_ok(
        "<W><Rooms>"
        "<Room><RoomId>3</RoomId><Grid></Grid><RoomId>4</RoomId><Grid></Grid><Grid></Grid></Room>"
        "<Room><RoomId>5</RoomId><Room><Grid></Grid></Room></Room>"  // a nested Room restarts the id
        // Inside a grid nothing sets the id; a prefixed Room is no Room and keeps the id.
        "<Room><RoomId>6</RoomId><Grid><RoomId>8</RoomId></Grid><x:Room><Grid></Grid></x:Room></Room>"
        "<Room><RoomId>a&amp;b</RoomId><Grid></Grid></Room>"
        "</Rooms></W>");
    std::vector<std::pair<std::string, int>> got;
    for (const auto& r : d.rooms) got.emplace_back(r.room_id, r.cell_count);
    const std::vector<std::pair<std::string, int>> want{{"3", 1}, {"4", 2}, {"6", 2}, {"a&b", 1}};
    EXPECT_EQ(got, want);
}

TEST(WorldDetail, RoomOrder) {
    // The list mixes signed numbers, equal values in different spellings, both ends of the 64-bit
    // range, one value beyond it, and texts that are not numbers.
    const std::vector<std::string> ids{"10", "a", "2", "-1", "+5", "7", "007", "9223372036854775807",
                                       "9223372036854775808", "-9223372036854775808", " 1", "", "+",
                                       "Z"};
    std::vector<RoomSummary> rooms;
    for (const auto& id : ids) rooms.push_back({id, 1});
    std::stable_sort(rooms.begin(), rooms.end(), room_order);
    std::vector<std::string> got;
    for (const auto& r : rooms) got.push_back(r.room_id);
    // Ids that parse as integers come first by value, and equal values go by their text, so 007
    // stands before 7. The rest follow in byte order, among them the empty id, ` 1` with its
    // blank, and the value past the 64-bit range. The largest 64-bit value also sorts by text
    // among these, so it comes after `+` and not straight after 10.
    const std::vector<std::string> want{"-9223372036854775808", "-1", "2", "+5", "007", "7", "10", "",
                                        " 1", "+", "9223372036854775807", "9223372036854775808", "Z",
                                        "a"};
    EXPECT_EQ(got, want);
}

TEST(WorldDetail, PlanetaryGasMix) {
    // An element needs a Value attribute to be listed, so `<Third/>` is not. Depth inside the mix
    // does not matter: Wrap and its child Inner both count. Volume is left out at either depth,
    // and so is an element named GlobalGasMix. The second PlanetaryAtmosphere adds Late to the
    // same list, while Other and Outside stand outside a mix that counts.
    const WorldDetail d = read_ok(
        "<W><PlanetaryAtmosphere><GlobalGasMix>"
        "<Oxygen Value=\"21.5\"/><Nitrogen Value='x'/><Third/><Zero A=\"1\" Value=\"0\"/>"
        "<Wrap Value=\"1\"><Inner Value=\"nan\"/></Wrap><GlobalGasMix Value=\"5\"/>"
        "<Volume Value=\"40000000000\"/><Wrap2><Volume Value=\"1\"></Volume></Wrap2>"
        "<Ent Value=\"&#49;\"/>"
        "</GlobalGasMix><Other Value=\"1\"/></PlanetaryAtmosphere>"
        "<PlanetaryAtmosphere><GlobalGasMix><Late Value=\"-2\"/></GlobalGasMix></PlanetaryAtmosphere>"
        "<GlobalGasMix><Outside Value=\"1\"/></GlobalGasMix></W>");
    ASSERT_TRUE(d.planetary.has_value());
    const auto& g = d.planetary->gases;
    ASSERT_EQ(g.size(), 7u);
    const char* names[] = {"Oxygen", "Nitrogen", "Zero", "Wrap", "Inner", "Ent", "Late"};
    for (std::size_t i = 0; i < g.size(); ++i) EXPECT_EQ(g[i].first, names[i]);
    EXPECT_EQ(g[0].second, 21.5);
    // An unreadable Value gives 0 and keeps the gas. Zero amounts are listed here too, unlike
    // those of an atmosphere.
    EXPECT_EQ(g[1].second, 0.0);
    EXPECT_EQ(g[2].second, 0.0);
    EXPECT_EQ(g[3].second, 1.0);
    EXPECT_TRUE(std::isnan(g[4].second));
    // `&#49;` would resolve to 1, but attribute values are taken as written, so the text is no
    // number and gives 0.
    EXPECT_EQ(g[5].second, 0.0);
    EXPECT_EQ(g[6].second, -2.0);

    // Without a single Value the mix stays unset rather than becoming an empty list.
    EXPECT_FALSE(read_ok("<W><PlanetaryAtmosphere><GlobalGasMix><A/><B X=\"1\"/></GlobalGasMix>"
                         "</PlanetaryAtmosphere></W>")
                     .planetary.has_value());
}

TEST(WorldDetail, Failures) {
    struct Case {
        std::string doc;
        WorldDataError::Kind kind;
    };
    // The first four documents break the structure: mismatched tags, an end tag too many, an
    // unclosed Room and an unterminated quote. The others are well nested, but an attribute that
    // has to be read is repeated, lacks its value or has an unquoted one, and those report the
    // Attr kind.
    const Case cases[] = {
        {"<W><AllThings></W>", WorldDataError::Kind::Xml},
        {"<W></W></W>", WorldDataError::Kind::Xml},
        {"<W><Rooms><Room></Rooms></W>", WorldDataError::Kind::Xml},
        {"<W><a b=\"1></W>", WorldDataError::Kind::Xml},
        {things_doc("<ThingSaveData xsi:type=\"A\" xsi:type=\"B\"></ThingSaveData>"), WorldDataError::Kind::Attr},
        {things_doc("<ThingSaveData a></ThingSaveData>"), WorldDataError::Kind::Attr},
        {things_doc("<ThingSaveData a=1></ThingSaveData>"), WorldDataError::Kind::Attr},
        {"<W><PlanetaryAtmosphere><GlobalGasMix><O A=\"1\" A=\"2\" Value=\"1\"/></GlobalGasMix>"
         "</PlanetaryAtmosphere></W>",
         WorldDataError::Kind::Attr},
        {"<W><PlanetaryAtmosphere><GlobalGasMix><O A Value=\"1\"></O></GlobalGasMix>"
         "</PlanetaryAtmosphere></W>",
         WorldDataError::Kind::Attr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.doc);
        auto r = WorldDetail::from_bytes(c.doc);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, c.kind);
        const std::string prefix = c.kind == WorldDataError::Kind::Xml ? "malformed world.xml: "
                                                                       : "malformed world.xml attribute: ";
        // Searching backwards from position 0 can match only at the start, so this tests that the
        // message begins with the prefix. The size check after it requires some detail beyond the
        // prefix.
        EXPECT_EQ(r.error().message().rfind(prefix, 0), 0u) << r.error().message();
        EXPECT_GT(r.error().message().size(), prefix.size());
    }

    // Attributes after Value, and attributes of tags that are never read, are not checked.
    const std::string tolerated[] = {
        "<W><PlanetaryAtmosphere><GlobalGasMix><O Value=\"1\" A=\"1\" A=\"2\" B/></GlobalGasMix>"
        "</PlanetaryAtmosphere></W>",
        things_doc("<ThingSaveData><PrefabName a=\"1\" a=\"1\">P</PrefabName></ThingSaveData>"),
        "<W><Atmospheres><AtmosphereSaveData x x><Oxygen q q>1</Oxygen></AtmosphereSaveData></Atmospheres></W>",
    };
    for (const auto& doc : tolerated) {
        SCOPED_TRACE(doc);
        EXPECT_TRUE(WorldDetail::from_bytes(doc).ok());
    }
}

// --- reading through a save archive ---

using velmora::fixtures::ScratchDir;
using velmora::fixtures::write_zip;
using velmora::fixtures::ZipEntry;

TEST(WorldDetailArchive, ErrorsKeepTheInnerText) {
    ScratchDir dir;
    const auto no_member = dir.path() / "a.save";
    // A well-formed archive without a world.xml, so the failure has to come from looking up the
    // member.
    write_zip(no_member, {ZipEntry{"world_meta.xml", "<WorldMetaData/>"}});
    auto missing = WorldDetail::from_save_archive(no_member);
    ASSERT_FALSE(missing.ok());
    // `std::get` throws when the variant holds another alternative, so the kind of error is
    // asserted first.
    ASSERT_TRUE(std::holds_alternative<SaveArchiveError>(missing.error().inner));
    const auto& inner = std::get<SaveArchiveError>(missing.error().inner);
    EXPECT_EQ(inner.kind, SaveArchiveError::Kind::MissingMember);
    EXPECT_EQ(missing.error().message(), inner.message());

    auto absent = WorldDetail::from_save_archive(dir.path() / "none.save");
    ASSERT_FALSE(absent.ok());
    EXPECT_TRUE(std::holds_alternative<SaveArchiveError>(absent.error().inner));

    const auto bad_xml = dir.path() / "b.save";
    // Here the archive and its member are fine and the XML is broken, so the inner error must be
    // the parser's and not the archive's.
    write_zip(bad_xml, {ZipEntry{"world.xml", "<W><AllThings></W>"}});
    auto malformed = WorldDetail::from_save_archive(bad_xml);
    ASSERT_FALSE(malformed.ok());
    ASSERT_TRUE(std::holds_alternative<WorldDataError>(malformed.error().inner));
    const auto& data = std::get<WorldDataError>(malformed.error().inner);
    EXPECT_EQ(data.kind, WorldDataError::Kind::Xml);
    EXPECT_EQ(malformed.error().message(), data.message());
}

// --- the real save ---

std::size_t count_of(std::string_view hay, std::string_view needle) {
    std::size_t n = 0;
    // The search goes on after the end of each match, so matches do not overlap. The needle must
    // not be empty, since the position would then never advance.
    for (auto p = hay.find(needle); p != std::string_view::npos; p = hay.find(needle, p + needle.size())) ++n;
    return n;
}

std::string_view between(std::string_view doc, std::string_view open, std::string_view close) {
    // The result starts with the opening text itself and stops before the closing one: for
    // `<A>x</A>` it is `<A>x`. Without the opening text it is empty, and without the closing one
    // it runs to the end. It is a view into `doc`, which must outlive it.
    const auto b = doc.find(open);
    if (b == std::string_view::npos) return {};
    const auto e = doc.find(close, b);
    return doc.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b);
}

TEST(WorldDetailRealSave, EuropaCountsAgreeWithAPlainScan) {
    VELMORA_REAL_DATA_OR_SKIP(file, "saves/europa/world.xml");
    const std::string doc = velmora::fixtures::read_file(file);

    auto r = WorldDetail::from_bytes(doc);
    ASSERT_TRUE(r.ok()) << r.error().message();
    const WorldDetail& d = *r;

    const std::string_view all_things = between(doc, "<AllThings>", "</AllThings>");
    // Two searches, with a blank and with a closing bracket after the name, cover start tags with
    // and without attributes and skip longer element names.
    const std::size_t things = count_of(all_things, "<ThingSaveData ") + count_of(all_things, "<ThingSaveData>");
    EXPECT_GT(things, 0u);
    EXPECT_EQ(d.things.size(), things);
    EXPECT_EQ(d.humans.size(), count_of(all_things, "xsi:type=\"HumanSaveData\""));
    EXPECT_EQ(d.chips.size(), count_of(all_things, "xsi:type=\"ProgrammableChipSaveData\""));

    // Per-type counts against the type attributes as they stand in the text.
    std::map<std::string, std::int32_t> by_type;
    for (auto p = all_things.find("<ThingSaveData"); p != std::string_view::npos;
         p = all_things.find("<ThingSaveData", p + 1)) {
        const auto tag_end = all_things.find('>', p);
        const std::string_view tag = all_things.substr(p, tag_end - p);
        const auto t = tag.find("xsi:type=\"");
        // A record without a type attribute is counted under this name by the reader, so the scan
        // uses the same one.
        std::string type = "Unknown";
        if (t != std::string_view::npos) {
            // 10 is the length of `xsi:type="`, so `vb` is the first character of the value.
            const auto vb = t + 10;
            type = std::string(tag.substr(vb, tag.find('"', vb) - vb));
        }
        ++by_type[type];
    }
    std::int32_t total = 0;
    for (const auto& [type, n] : d.thing_type_counts) {
        // Looking up a type the scan did not find inserts it with 0, which fails against the
        // reader's count.
        EXPECT_EQ(by_type[type], n) << type;
        total += n;
    }
    // Equal numbers of types, together with the matching counts above, show that the reader missed
    // no type the scan saw.
    EXPECT_EQ(d.thing_type_counts.size(), by_type.size());
    EXPECT_EQ(static_cast<std::size_t>(total), things);

    const std::string_view atmospheres = between(doc, "<Atmospheres>", "</Atmospheres>");
    EXPECT_EQ(d.atmospheres.size(), count_of(atmospheres, "<AtmosphereSaveData>"));
    EXPECT_GT(d.atmospheres.size(), 0u);

    // Rooms: grids per room id, merged across rooms of the same id.
    std::map<std::string, int> cells;
    const std::string_view rooms = between(doc, "<Rooms>", "</Rooms>");
    // The closing bracket in the search text keeps `<Rooms>` and `<RoomId>` from matching.
    for (auto p = rooms.find("<Room>"); p != std::string_view::npos; p = rooms.find("<Room>", p + 1)) {
        const std::string_view room = rooms.substr(p, rooms.find("</Room>", p) - p);
        // 8 is the length of `<RoomId>`, so `idb` points at the id's first character.
        const auto idb = room.find("<RoomId>") + 8;
        const std::string id(room.substr(idb, room.find("</RoomId>") - idb));
        const auto grids = static_cast<int>(count_of(room, "<Grid>"));
        // Rooms without an id or without grids get no entry, as in the reader. Several Room
        // elements with one id add up.
        if (!id.empty() && grids > 0) cells[id] += grids;
    }
    EXPECT_GT(cells.size(), 0u);
    // The sizes are compared before the loop, because indexing `cells` with an unknown id would
    // add an entry to it.
    ASSERT_EQ(d.rooms.size(), cells.size());
    for (const auto& room : d.rooms) EXPECT_EQ(cells[room.room_id], room.cell_count) << room.room_id;
    EXPECT_TRUE(std::is_sorted(d.rooms.begin(), d.rooms.end(), room_order));

    const std::string_view mix = between(doc, "<GlobalGasMix>", "</GlobalGasMix>");
    ASSERT_TRUE(d.planetary.has_value());
    // The mix's own Volume is no gas.
    EXPECT_EQ(d.planetary->gases.size(), count_of(mix, "Value=\"") - count_of(mix, "<Volume Value=\""));
}

// On the real saves, coordinates of an atmosphere's Direction once came out as gases,
// and so did the settings and links the game writes among them (a burn rate of 1 in four
// of Vulcan's atmospheres); the mix's Volume came out as a planetary gas.
TEST(WorldDetailRealSave, GasesAreGases) {
    for (const char* save : {"europa", "mars", "vulcan"}) {
        SCOPED_TRACE(save);
        VELMORA_REAL_DATA_OR_SKIP(file, std::string("saves/") + save + "/world.xml");
        const std::string doc = velmora::fixtures::read_file(file);
        auto r = WorldDetail::from_bytes(doc);
        ASSERT_TRUE(r.ok()) << r.error().message();
        // Without this lower bound the loop below could pass by having no atmosphere to look at.
        ASSERT_GT(r->atmospheres.size(), 100u);
        for (const Atmosphere& a : r->atmospheres)
            for (const auto& [name, amount] : a.gases)
                EXPECT_TRUE(name != "x" && name != "y" && name != "z" && name != "Direction" &&
                            name != "CleanBurnRate" && name != "MothershipReferenceId")
                    << a.reference_id << " lists " << name;
        if (std::string_view(save) == "vulcan") {
            EXPECT_EQ(r->atmospheres.size(), 444u);
            // Vulcan yields no planetary mix, so only the other two saves are checked for a Volume
            // among the gases.
            EXPECT_FALSE(r->planetary.has_value());
        } else {
            ASSERT_TRUE(r->planetary.has_value());
            for (const auto& [name, amount] : r->planetary->gases) EXPECT_NE(name, "Volume");
        }
    }
}

// Vulcan's things stand in the older layout; Europa's and Mars's under <AllThings>.
TEST(WorldDetailRealSave, OnlyVulcanKeepsItsThingsInTheOlderLayout) {
    for (const char* save : {"europa", "mars", "vulcan"}) {
        SCOPED_TRACE(save);
        VELMORA_REAL_DATA_OR_SKIP(file, std::string("saves/") + save + "/world.xml");
        const std::string doc = velmora::fixtures::read_file(file);
        auto r = WorldDetail::from_bytes(doc);
        ASSERT_TRUE(r.ok()) << r.error().message();
        const bool vulcan = std::string_view(save) == "vulcan";
        EXPECT_EQ(r->things_in_older_layout, vulcan);
        // Records in the older layout are marked but not read, so the marked save must show no
        // things and the other two must show some.
        EXPECT_EQ(r->things.empty(), vulcan);
        // Read in pieces out of a save, as the detail command reads it, it says the same.
        velmora::fixtures::ScratchDir dir;
        const auto path = dir.path() / "w.save";
        velmora::fixtures::write_save(path, doc, "<WorldMetaData/>");
        auto saved = WorldDetail::from_save_archive(path);
        ASSERT_TRUE(saved.ok()) << saved.error().message();
        EXPECT_EQ(saved->things_in_older_layout, vulcan);
    }
}

TEST(WorldDetailRealSave, EuropaPlanetaryMix) {
    VELMORA_REAL_DATA_OR_SKIP(file, "saves/europa/world.xml");
    const std::string doc = velmora::fixtures::read_file(file);
    auto r = WorldDetail::from_bytes(doc);
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_TRUE(r->planetary.has_value());
    // `front()` needs a list that is not empty, which holds because a mix is set only once a gas
    // with a Value was found. The list keeps document order, so this is the first gas in the save.
    EXPECT_EQ(r->planetary->gases.front(), (std::pair<std::string, double>{"Oxygen", 1.7e9}));
}

}  // namespace
}  // namespace stationeers
