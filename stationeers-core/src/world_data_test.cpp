/*
 * Checks how WorldOverlay turns a world document into lists of structures, players and batteries,
 * a chip count, type counts and start settings. The small helpers build the XML as text, and
 * parse() reads it and hands back the overlay, so a test spells out just the records it is about.
 * Malformed input goes straight to from_bytes() or from_save_archive(), because there the error
 * itself is compared. Two tests read a real save, once as bare XML and once zipped into a scratch
 * archive, and hold the result against a count obtained another way.
 */
#include "world_data.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "realdata.h"

using namespace stationeers;

namespace {

// Declares the xsi prefix on the root, so the xsi:type attributes written by thing() belong to a
// declared namespace. An empty body still gives a well-formed document, which the test of empty
// input relies on.
std::string doc(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<WorldData xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n" +
           body + "\n</WorldData>";
}

// An empty type leaves the attribute out altogether. A type attribute that is present but empty is
// a different case and has to be written by hand, as the type count test does.
std::string thing(const std::string& type, const std::string& inner) {
    std::string open = type.empty() ? "<ThingSaveData>" : "<ThingSaveData xsi:type=\"" + type + "\">";
    return open + inner + "</ThingSaveData>\n";
}

// Coordinates are passed as text, not as numbers, so a test can write forms such as "1e3", "1,5"
// or "abc" and see what the reader makes of them.
std::string pos(const std::string& x, const std::string& y, const std::string& z) {
    return "<WorldPosition><x>" + x + "</x><y>" + y + "</y><z>" + z + "</z></WorldPosition>";
}

// Uses EXPECT and not ASSERT because a fatal googletest assertion needs a function returning void.
// After a failure the caller goes on with an empty overlay, which is why tests check a list's size
// with ASSERT_EQ before indexing into it.
WorldOverlay parse(const std::string& body) {
    auto r = WorldOverlay::from_bytes(doc(body));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() ? std::move(r).value() : WorldOverlay{};
}

}  // namespace

TEST(WorldOverlay, StructuresPlayersAndChips) {
    auto o = parse(
        thing("StructureSaveData", "<ReferenceId>1</ReferenceId><PrefabName>StructureWallIron</PrefabName>" + pos("1e3", "2", "-3.5")) +
        thing("StructureSaveData", "<ReferenceId>2</ReferenceId><PrefabName>StructureWallIron</PrefabName>") +
        thing("ItemSaveData", "<ReferenceId>3</ReferenceId><PrefabName>ItemStructureKit</PrefabName>" + pos("1", "1", "1")) +
        thing("HumanSaveData", "<ReferenceId>4</ReferenceId><CustomName>Ann</CustomName><PrefabName>Character</PrefabName>" + pos("5", "6", "7")) +
        thing("HumanSaveData", "<ReferenceId>5</ReferenceId>") +
        thing("ProgrammableChipSaveData", "<ReferenceId>6</ReferenceId>") +
        thing("ProgrammableChipSaveData", "<ReferenceId>7</ReferenceId>" + pos("0", "0", "0")) +
        thing("StructureSaveData", std::string("<ReferenceId>8</ReferenceId><PrefabName>StructureFrame</PrefabName>") +
                                       "<WorldPosition><x>1,5</x><z>4</z></WorldPosition>" + pos("9", "9", "9") +
                                       "<WorldPosition><x>2</x><z>4</z></WorldPosition>"));
    // Of the four records with a prefab that mentions a structure, two count. Record 2 has no
    // position, and the prefab of record 3 has "Structure" in the middle and not at its start.
    ASSERT_EQ(o.structures.size(), 2u);
    EXPECT_EQ(o.structures[0].prefab, "StructureWallIron");
    // The exponent form is accepted: "1e3" reads as 1000.
    EXPECT_EQ(o.structures[0].x, 1000.0);
    EXPECT_EQ(o.structures[0].z, -3.5);
    EXPECT_FALSE(o.structures[0].is_frame());
    // The last WorldPosition wins, a missing y is 0.
    EXPECT_EQ(o.structures[1].prefab, "StructureFrame");
    EXPECT_TRUE(o.structures[1].is_frame());
    // Record 8 holds three positions, (1,5 / none / 4), (9, 9, 9) and (2 / none / 4). The y of 9
    // from the second one must not survive into the third.
    EXPECT_EQ(o.structures[1].x, 2.0);
    EXPECT_EQ(o.structures[1].y, 0.0);
    // The second human has no position, so it is missing from the players and still counted among
    // the types below.
    ASSERT_EQ(o.players.size(), 1u);
    EXPECT_EQ(o.players[0].custom_name, "Ann");
    EXPECT_EQ(o.players[0].y, 6.0);
    // Chips are counted with or without a position: record 6 has none, record 7 stands at the
    // origin.
    EXPECT_EQ(o.chip_count, 2u);
    // Every thing is counted here, whatever list it ended up in. The two types with a count of 2
    // come in name order.
    EXPECT_EQ(o.thing_type_counts,
              (ThingTypeCounts{{"StructureSaveData", 3}, {"HumanSaveData", 2}, {"ProgrammableChipSaveData", 2}, {"ItemSaveData", 1}}));
}

// A thing's fields are its direct children and its coordinates those of its own
// WorldPosition: what lies inside other children belongs to something else.
TEST(WorldOverlay, FieldsComeFromTheThingsDirectChildren) {
    auto o = parse(
        thing("StructureSaveData",
              "<ReferenceId>1</ReferenceId><PrefabName>StructureBattery</PrefabName><PowerStored>5</PowerStored>"
              "<Slot><ReferenceId>77</ReferenceId><PrefabName>ItemX</PrefabName><CustomName>inner</CustomName>"
              "<PowerStored>x</PowerStored><ParentReferenceId>9</ParentReferenceId>" + pos("8", "8", "8") + "</Slot>"
              "<WorldPosition><x>1</x><Deep><y>6</y></Deep><z>2</z></WorldPosition>") +
        thing("S", "<ReferenceId>2</ReferenceId><Wrap><PowerStored>3</PowerStored><ReferenceId/></Wrap>") +
        thing("HumanSaveData", "<ReferenceId>3</ReferenceId><Held>" + pos("4", "4", "4") + "</Held>"));
    // The second thing has neither a prefab nor a position of its own, and the third has its
    // position inside a child, so one structure remains.
    ASSERT_EQ(o.structures.size(), 1u);
    EXPECT_EQ(o.structures[0].reference_id, "1");
    EXPECT_EQ(o.structures[0].prefab, "StructureBattery");
    // The y of 6 sits one level too deep, inside Deep, so y stays 0 while x and z are still read
    // around it.
    EXPECT_EQ(o.structures[0].x, 1.0);
    EXPECT_EQ(o.structures[0].y, 0.0);
    EXPECT_EQ(o.structures[0].z, 2.0);
    // A PowerStored of its own makes the first thing a battery. The second thing has one inside
    // Wrap, which must not turn it into a battery.
    ASSERT_EQ(o.batteries.size(), 1u);
    EXPECT_EQ(o.batteries[0].reference_id, "1");
    EXPECT_EQ(o.batteries[0].power_stored, 5.0);
    // The slot holds a CustomName and a ParentReferenceId. Empty strings here show that neither
    // leaked into the thing around it.
    EXPECT_EQ(o.batteries[0].custom_name, "");
    EXPECT_EQ(o.batteries[0].parent_reference_id, "");
    EXPECT_TRUE(o.players.empty());  // a position inside a child is not the player's
}

TEST(WorldOverlay, BadCoordinateIsZeroAndFieldsReset) {
    auto o = parse(thing("S", "<ReferenceId>9</ReferenceId><ReferenceId/><PrefabName>StructureX</PrefabName>" +
                                  pos("1,5", "abc", "2")));
    // Coordinates that cannot be read do not cost the thing its place in the list, since the
    // position element itself is there.
    ASSERT_EQ(o.structures.size(), 1u);
    EXPECT_EQ(o.structures[0].reference_id, "");  // the empty element cleared it
    // A decimal comma spoils the whole number: "1,5" gives 0 and not 1.
    EXPECT_EQ(o.structures[0].x, 0.0);
    EXPECT_EQ(o.structures[0].y, 0.0);
}

TEST(WorldOverlay, TypeCountsSortAndUnknown) {
    std::string body;
    for (int i = 0; i < 3; ++i) body += thing("B", "");
    for (int i = 0; i < 3; ++i) body += thing("A", "");
    for (int i = 0; i < 5; ++i) body += thing("C", "");
    body += thing("", "");
    // Written by hand to get a type attribute that is present and empty. Together with the thing
    // that has no attribute it makes the count of 2 for "Unknown".
    body += "<ThingSaveData p:type=\"\"></ThingSaveData>";
    body += thing("AB", "");
    auto o = parse(body);
    // Larger counts come first and equal counts go by name: A stands before B, both with 3,
    // although the B records come first in the document.
    EXPECT_EQ(o.thing_type_counts,
              (ThingTypeCounts{{"C", 5}, {"A", 3}, {"B", 3}, {"Unknown", 2}, {"AB", 1}}));
}

TEST(WorldOverlay, BatteriesBorrowAncestorPositions) {
    std::string body =
        thing("S", "<ReferenceId>P</ReferenceId><PrefabName>StructureBattery</PrefabName>" + pos("10", "20", "30")) +
        thing("B", "<ReferenceId>b1</ReferenceId><ParentReferenceId>P</ParentReferenceId><PowerStored> 5.5 </PowerStored>") +
        thing("B", "<ReferenceId>b2</ReferenceId><ParentReferenceId>b1</ParentReferenceId><PowerStored>0</PowerStored>") +
        thing("I", "<ReferenceId>np</ReferenceId>") +
        thing("B", "<ReferenceId>b3</ReferenceId><ParentReferenceId>np</ParentReferenceId><PowerStored>1</PowerStored>") +
        thing("B", "<ReferenceId>e1</ReferenceId><PowerStored></PowerStored>") +
        thing("B", "<ReferenceId>e2</ReferenceId><PowerStored>abc</PowerStored>") +
        thing("B", "<ReferenceId>own</ReferenceId><PowerStored>2</PowerStored><ParentSlotId>3</ParentSlotId>" + pos("1", "2", "3")) +
        thing("B", "<ReferenceId>c1</ReferenceId><ParentReferenceId>c2</ParentReferenceId><PowerStored>1</PowerStored>") +
        thing("B", "<ReferenceId>c2</ReferenceId><ParentReferenceId>c1</ParentReferenceId><PowerStored>1</PowerStored>");
    auto o = parse(body);
    // Ten things give six batteries. P and np have no PowerStored, e1 has an empty one and e2 one
    // that is no number, while the stored 0 of b2 is a valid charge and keeps it in the list.
    ASSERT_EQ(o.batteries.size(), 6u);
    EXPECT_EQ(o.batteries[0].reference_id, "b1");
    // Spaces around the number are trimmed before it is parsed.
    EXPECT_EQ(o.batteries[0].power_stored, 5.5);
    // Battery b1 has no position and takes the one of its parent P, (10, 20, 30).
    EXPECT_EQ(o.batteries[0].x, 10.0);
    EXPECT_EQ(o.batteries[1].reference_id, "b2");  // grandparent through a battery
    EXPECT_EQ(o.batteries[1].z, 30.0);
    EXPECT_EQ(o.batteries[1].power_stored, 0.0);
    EXPECT_EQ(o.batteries[2].reference_id, "b3");  // parent is no battery and has no position
    EXPECT_FALSE(o.batteries[2].x.has_value());
    EXPECT_EQ(o.batteries[3].reference_id, "own");
    // A battery with a position of its own keeps it. The parent slot is kept as text, just as it
    // was written.
    EXPECT_EQ(o.batteries[3].y, 2.0);
    EXPECT_EQ(o.batteries[3].parent_slot_id, "3");
    // The parents of c1 and c2 point at each other, so the walk must come to an end by itself and
    // leave both positions unset.
    EXPECT_FALSE(o.batteries[4].x.has_value());  // a cycle ends without a position
    EXPECT_FALSE(o.batteries[5].x.has_value());
    // The battery is also a structure point: lists take a thing independently.
    EXPECT_EQ(o.structures.size(), 1u);
}

TEST(WorldOverlay, BatteryWalkStopsAfterEightLookUps) {
    // Builds a chain T, B1, B2 up to B9 in which T alone has a position. B1 needs one look-up to
    // reach T, B8 needs eight (B7 down to B1, then T), and B9 would need nine.
    std::string body = thing("S", "<ReferenceId>T</ReferenceId>" + pos("1", "1", "1"));
    std::string parent = "T";
    for (int i = 1; i <= 9; ++i) {
        std::string id = "B" + std::to_string(i);
        body += thing("B", "<ReferenceId>" + id + "</ReferenceId><ParentReferenceId>" + parent +
                               "</ParentReferenceId><PowerStored>1</PowerStored>");
        parent = id;
    }
    // A later thing with the same reference id moves the position the walk finds.
    body += thing("S", "<ReferenceId>T</ReferenceId>" + pos("4", "4", "4"));
    auto o = parse(body);
    ASSERT_EQ(o.batteries.size(), 9u);
    // Index 7 is B8, the last one within reach. It gets 4 and not 1 because the second T replaced
    // the first, so positions are looked up after the whole document has been read.
    EXPECT_EQ(o.batteries[7].x, 4.0);
    EXPECT_FALSE(o.batteries[8].x.has_value());
}

TEST(WorldOverlay, SettingsAndSeed) {
    auto o = parse(
        "<DifficultySetting Id=\"Normal\" /><WorldSetting Id=\"Eu&amp;ropa\"/><StartCondition Id=\"A\"/><StartCondition Id=\"B\"/>"
        "<StartLocation>x</StartLocation><WorldSeed> -5 </WorldSeed>");
    EXPECT_EQ(o.difficulty, "Normal");
    // The attribute is taken as it stands in the document, with its entity left unresolved.
    EXPECT_EQ(o.world_setting, "Eu&amp;ropa");
    // Of two elements with the same name the later one wins.
    EXPECT_EQ(o.start_condition, "B");
    EXPECT_EQ(o.start_location, std::nullopt);  // only the empty-element form is read
    EXPECT_EQ(o.world_seed, -5);
    // One more than the largest int32, so the seed is dropped and not wrapped or clamped.
    EXPECT_EQ(parse("<WorldSeed>2147483648</WorldSeed>").world_seed, std::nullopt);
    // A later seed that cannot be read also removes the good one before it.
    EXPECT_EQ(parse("<WorldSeed>3</WorldSeed><WorldSeed>x</WorldSeed>").world_seed, std::nullopt);

    auto empty = parse("");
    EXPECT_TRUE(empty.structures.empty());
    EXPECT_TRUE(empty.thing_type_counts.empty());
    EXPECT_EQ(empty.chip_count, 0u);
    EXPECT_FALSE(empty.difficulty || empty.world_setting || empty.start_condition || empty.start_location || empty.world_seed);
}

TEST(WorldOverlay, ErrorsAndTheirTexts) {
    auto xml = WorldOverlay::from_bytes("<WorldData><ThingSaveData></WorldData>");
    ASSERT_FALSE(xml.ok());
    EXPECT_EQ(xml.error().kind, WorldDataError::Kind::Xml);
    EXPECT_TRUE(xml.error().message().starts_with("malformed world.xml: ")) << xml.error().message();

    // The doubled attribute is not one the reader wants, yet it is an error, because the
    // attributes of a ThingSaveData start tag are read to the end.
    auto attr = WorldOverlay::from_bytes("<WorldData><ThingSaveData a=\"1\" a=\"2\"></ThingSaveData></WorldData>");
    ASSERT_FALSE(attr.ok());
    EXPECT_TRUE(attr.error().message().starts_with("malformed world.xml attribute: ")) << attr.error().message();
    auto set = WorldOverlay::from_bytes("<WorldData><WorldSetting Id=1/></WorldData>");
    ASSERT_FALSE(set.ok());
    EXPECT_EQ(set.error().kind, WorldDataError::Kind::Attr);

    // Attributes of other elements, and of an empty ThingSaveData tag, are never read.
    EXPECT_TRUE(WorldOverlay::from_bytes("<WorldData><ThingSaveData a=1/></WorldData>").ok());
    EXPECT_TRUE(WorldOverlay::from_bytes("<WorldData><Other a=1 a=2/></WorldData>").ok());
    EXPECT_EQ((WorldDataError{WorldDataError::Kind::Io, "x"}.message()), "could not read world.xml: x");
}

TEST(WorldOverlay, RealSaveReadsWithPlausibleCounts) {
    VELMORA_REAL_DATA_OR_SKIP(world, "saves/europa/world.xml");
    std::ifstream in(world, std::ios::binary);
    ASSERT_TRUE(in) << world;
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string xml = ss.str();
    auto r = WorldOverlay::from_bytes(xml);
    ASSERT_TRUE(r.ok()) << r.error().message();
    std::int64_t total = 0;
    for (const auto& [type, n] : r->thing_type_counts) total += n;
    std::int64_t scanned = 0;
    // Counts the opening tags by plain text search, independent of the XML reader. It matches a
    // prefix, so an element with a longer name beginning the same way would be counted too.
    for (std::size_t p = xml.find("<ThingSaveData"); p != std::string::npos; p = xml.find("<ThingSaveData", p + 1)) ++scanned;
    EXPECT_EQ(total, scanned);
    EXPECT_EQ(r->world_setting, "Europa");
    EXPECT_EQ(r->difficulty, "Normal");
    EXPECT_FALSE(r->structures.empty());
    for (const auto& s : r->structures) EXPECT_TRUE(s.prefab.starts_with("Structure"));
}

#include "fixtures.h"
#include "world_meta.h"

namespace fx = velmora::fixtures;

TEST(WorldOverlay, FromSaveArchivePassesErrorsOnUnchanged) {
    fx::ScratchDir dir;
    const auto no_world = dir.path() / "a.save";
    // An archive with the metadata alone, so that opening it succeeds and finding world.xml fails.
    fx::write_zip(no_world, {fx::ZipEntry("world_meta.xml", "<WorldMetaData/>")});
    auto missing = WorldOverlay::from_save_archive(no_world);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "save archive " + no_world.string() + " does not contain world.xml");

    const auto bad = dir.path() / "b.save";
    fx::write_save(bad, "<WorldData><x></y></WorldData>", "<WorldMetaData/>");
    auto malformed = WorldOverlay::from_save_archive(bad);
    ASSERT_FALSE(malformed.ok());
    // The error comes through as the WorldDataError itself, and its text below begins just as it
    // does when from_bytes() is called directly.
    EXPECT_TRUE(std::holds_alternative<WorldDataError>(malformed.error().inner));
    EXPECT_TRUE(malformed.error().message().starts_with("malformed world.xml: "));
}

TEST(WorldOverlay, RealSaveZippedReadsBothMembers) {
    VELMORA_REAL_DATA_OR_SKIP(europa, "saves/europa");
    const std::string dir_real = europa.string() + "/";
    fx::ScratchDir dir;
    const auto save = dir.path() / "europa.save";
    // Packs the two real documents into one archive, so that both readers below work from the same
    // file.
    fx::write_save(save, fx::read_file(dir_real + "world.xml"), fx::read_file(dir_real + "world_meta.xml"));
    auto meta = WorldMeta::from_save_archive(save);
    ASSERT_TRUE(meta.ok()) << meta.error().message();
    auto overlay = WorldOverlay::from_save_archive(save);
    ASSERT_TRUE(overlay.ok()) << overlay.error().message();
    std::int64_t things = 0;
    for (const auto& [type, n] : overlay->thing_type_counts) things += n;
    // The summary's own count and the document agree on this save.
    EXPECT_EQ(things, meta->number_of_things);
    EXPECT_GT(overlay->structures.size(), 100u);
    EXPECT_FALSE(overlay->players.empty());
}
