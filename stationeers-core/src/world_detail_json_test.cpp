/*
 * Holds the JSON text of a world detail to exact bytes. A fixture document goes through
 * `WorldDetail::from_bytes` and `world_detail_json` and must give a golden string, and a detail
 * built by hand covers value forms directly. The same text must also come out when lists are split
 * into runs, and when the command writes things while it reads a save archive. For the real save
 * no bytes are spelled out; a standard JSON parser reads the text back and its list lengths are
 * compared with the records.
 */
#include "world_detail_json.h"

#include "detail_fixtures.h"
#include "fixtures.h"
#include "install_fixtures.h"
#include "realdata.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <string>

namespace stationeers {
namespace {

// One document with every record kind and the awkward cases of each section, and the
// text it is written as.
constexpr std::string_view kWorld = velmora::fixtures::kDetailWorldXml;

constexpr std::string_view kWorldJson =
    R"({"humans":[{"reference_id":"10","prefab":"Character","custom_name":"Ann\t\"Tab\"",)"
    R"("owner_steam_id":"7656","state":"Alive","health_current":0.0,"oxygenation":0.1,)"
    R"("mood":null,"hygiene":5.0,"food_quality":100.0,"nutrition":1e+16,"hydration":0.00001,)"
    R"("days_lived":-3,"currency":0,"damage":{"brute":1.5e-7,"burn":0.0,"oxygen":0.0,)"
    R"("hydration":4.0,"starvation":0.0,"toxic":0.0,"radiation":0.0,"stun":0.0,"decay":-0.0}}],)"
    R"("chips":[{"reference_id":"11","prefab":"ItemIntegratedCircuit10","custom_name":"",)"
    R"("source_code":"move r0 1\nyield \"x\"\n","line_count":3}],)"
    R"("atmospheres":[{"reference_id":"100","volume":8000.0,"energy":1.5e+300,)"
    R"("position":[0.0,2.0,0.0],"network_reference_id":"5","thing_reference_id":"12",)"
    R"("gases":[["Pollutant",null],["Water",2.0],["Water",3.0]]},)"
    R"({"reference_id":"101","volume":0.0,"energy":0.0,"position":null,)"
    R"("network_reference_id":"","thing_reference_id":"","gases":[]}],)"
    R"("things":[)"
    R"({"reference_id":"10","prefab":"Character","custom_name":"Ann\t\"Tab\"",)"
    R"("xsi_type":"HumanSaveData","quantity":"","parent_reference_id":"","parent_slot_id":"",)"
    R"("position":[1.0,2.5,-3.0],"power_stored":null,"health_current":null,"pipe_network_id":""},)"
    R"({"reference_id":"11","prefab":"ItemIntegratedCircuit10","custom_name":"",)"
    R"("xsi_type":"ProgrammableChipSaveData","quantity":"","parent_reference_id":"10",)"
    R"("parent_slot_id":"","position":null,"power_stored":null,"health_current":null,)"
    R"("pipe_network_id":""},)"
    R"({"reference_id":"12","prefab":"ItemBatteryCell","custom_name":"",)"
    R"("xsi_type":"BatteryCellSaveData","quantity":"1.50","parent_reference_id":"",)"
    R"("parent_slot_id":"0","position":null,"power_stored":12.5,"health_current":1.0,)"
    R"("pipe_network_id":""},)"
    R"({"reference_id":"13","prefab":"StructureWall&Co","custom_name":"","xsi_type":"",)"
    R"("quantity":"","parent_reference_id":"","parent_slot_id":"","position":[4.0,0.0,0.0],)"
    R"("power_stored":null,"health_current":null,"pipe_network_id":"55"},)"
    R"({"reference_id":"14","prefab":"","custom_name":"","xsi_type":"","quantity":"",)"
    R"("parent_reference_id":"","parent_slot_id":"","position":[0.0,0.0,2.0],)"
    R"("power_stored":null,"health_current":null,"pipe_network_id":""}],)"
    R"("planetary":{"gases":[["Oxygen",21.5],["Nitrogen",0.0],["CarbonDioxide",0.0],)"
    R"(["Water",0.0],["Steam",0.0],["Pollutant",2.0]]},)"
    R"("rooms":[{"room_id":"-1","cell_count":1},{"room_id":"2","cell_count":1},)"
    R"({"room_id":"+5","cell_count":1},{"room_id":"007","cell_count":1},)"
    R"({"room_id":"7","cell_count":4},{"room_id":"10","cell_count":1},)"
    R"({"room_id":"a","cell_count":1}],)"
    R"("thing_type_counts":[["Unknown",2],["BatteryCellSaveData",1],["HumanSaveData",1],)"
    R"(["ProgrammableChipSaveData",1]],"things_in_older_layout":false})";

// Uses EXPECT because gtest's ASSERT macros return void and cannot stand in a function with a
// result. A failed read therefore marks the test as failed and hands back an empty detail, so the
// caller's own checks still run.
WorldDetail read_ok(std::string_view xml) {
    auto r = WorldDetail::from_bytes(xml);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() ? std::move(r).value() : WorldDetail{};
}

TEST(WorldDetail, SyntheticWorldMatchesGoldenJson) {
    EXPECT_EQ(world_detail_json(read_ok(kWorld)), kWorldJson);
}

TEST(WorldDetail, DocumentWithoutSectionsIsEmpty) {
    for (std::string_view doc : {
             // This document has a thing, an atmosphere, a room and a gas mix, but none stands in
             // the section element that makes it count. The next is zero bytes long, and the last
             // carries a UTF-8 byte order mark and a declaration naming utf-16, neither of which
             // may cause an error.
             std::string_view("<W><ThingSaveData xsi:type=\"A\"><ReferenceId>1</ReferenceId></ThingSaveData>"
                              "<AtmosphereSaveData><Oxygen>1</Oxygen></AtmosphereSaveData>"
                              "<Room><RoomId>1</RoomId><Grid></Grid></Room>"
                              "<GlobalGasMix><Oxygen Value=\"1\"/></GlobalGasMix></W>"),
             std::string_view(""),
             std::string_view("\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-16\"?><W/>"),
         }) {
        const WorldDetail d = read_ok(doc);
        // Lists without records are written as `[]`, whereas a gas mix that was never found is
        // null.
        EXPECT_EQ(world_detail_json(d),
                  R"({"humans":[],"chips":[],"atmospheres":[],"things":[],"planetary":null,)"
                  R"("rooms":[],"thing_type_counts":[],"things_in_older_layout":false})");
    }
}

TEST(WorldDetailJson, ValueForms) {
    WorldDetail d;
    Thing t;
    t.position = DetailPosition{NAN, INFINITY, -0.0};
    t.power_stored = 0.1;
    t.health_current = -INFINITY;
    t.custom_name = std::string("a\x01\x1f\x7f/\\\b\f\r\xC3\xA9", 11);
    d.things.push_back(t);
    d.chips.push_back(Chip{});
    d.rooms.push_back({"12", 12});
    // A mix that is present but holds no gas must give `{"gases":[]}`, which is distinct from the
    // null of an absent one.
    d.planetary = PlanetaryGasMix{};
    d.thing_type_counts = {{"", 3}};
    d.things_in_older_layout = true;
    EXPECT_EQ(world_detail_json(d),
              R"({"humans":[],"chips":[{"reference_id":"","prefab":"","custom_name":"","source_code":"",)"
              R"("line_count":0}],"atmospheres":[],"things":[{"reference_id":"","prefab":"",)"
              R"("custom_name":"a\u0001\u001f)"
              "\x7f"
              R"(/\\\b\f\r)"
              "\xC3\xA9"
              R"(","xsi_type":"","quantity":"","parent_reference_id":"","parent_slot_id":"",)"
              R"("position":[null,null,-0.0],"power_stored":0.1,"health_current":null,)"
              R"("pipe_network_id":""}],"planetary":{"gases":[]},"rooms":[{"room_id":"12",)"
              R"("cell_count":12}],"thing_type_counts":[["",3]],"things_in_older_layout":true})");
}

// Long lists are written in runs on the pool: whatever the run length, the bytes are
// those of one writer going through them in order.
TEST(WorldDetailJson, ListsWrittenInRunsJoinToTheSameBytes) {
    auto r = WorldDetail::from_bytes(velmora::fixtures::make_realistic_world_xml(200u << 10));
    ASSERT_TRUE(r.ok()) << r.error().message();
    WorldDetail d = std::move(r).value();
    // At least 21 things are needed for the short runs to mean something: runs of 7 then make
    // three or more pieces. It also makes the index 3 below valid.
    ASSERT_GT(d.things.size(), 20u);
    d.things[3].custom_name = "quote \" back\\slash \n";
    // Filled atmospheres stand between default ones, so null positions and empty gas lists are
    // joined to written ones.
    d.atmospheres.resize(5);
    d.atmospheres[2].gases = {{"Oxygen", 1.5}, {"Volatiles", 2e-7}};
    d.atmospheres[4].position = DetailPosition{1, -2, 3.25};
    // A run as long as the list itself puts the things in a single piece, which serves as the
    // reference for the shorter runs. Parsing it first shows that the reference is valid JSON,
    // since equal bytes alone would not.
    const std::string whole = detail::world_detail_json_in_runs(d, d.things.size());
    EXPECT_EQ(nlohmann::json::parse(whole)["things"].size(), d.things.size());
    // A comma lost or doubled where two runs meet would show up here as a difference from the
    // single piece.
    for (std::size_t run : {1u, 2u, 7u, 64u})
        EXPECT_EQ(detail::world_detail_json_in_runs(d, run), whole) << "runs of " << run;
    EXPECT_EQ(world_detail_json(d), whole);
}

// --- reading through a save archive ---

using velmora::fixtures::ScratchDir;
using velmora::fixtures::write_save;

TEST(WorldDetailArchive, ReadsWorldXmlFromSave) {
    ScratchDir dir;
    const auto save = dir.path() / "world.save";
    write_save(save, kWorld, "<WorldMetaData/>");
    auto r = WorldDetail::from_save_archive(save);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(world_detail_json(*r), kWorldJson);
    // The command's text, the things written as they are read, is the same.
    auto json = world_detail_json_from_save_archive(save);
    ASSERT_TRUE(json.ok()) << json.error().message();
    EXPECT_EQ(*json, kWorldJson);
}

// --- the real save ---

TEST(WorldDetailRealSave, EuropaJsonReadsBackWithItsListsIntact) {
    VELMORA_REAL_DATA_OR_SKIP(file, "saves/europa/world.xml");
    // Binary mode keeps line endings as they are in the save on platforms that would translate
    // them.
    std::ifstream in(file, std::ios::binary);
    ASSERT_TRUE(in) << file;
    // The parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string doc((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    auto r = WorldDetail::from_bytes(doc);
    ASSERT_TRUE(r.ok()) << r.error().message();
    const WorldDetail& d = *r;
    // Must hold before the gases are counted below, where the optional is dereferenced and the
    // JSON value is indexed as an object.
    ASSERT_TRUE(d.planetary.has_value());

    // The JSON form reads back with a standard reader, lists intact.
    const auto json = nlohmann::json::parse(world_detail_json(d));
    EXPECT_EQ(json["things"].size(), d.things.size());
    EXPECT_EQ(json["atmospheres"].size(), d.atmospheres.size());
    EXPECT_EQ(json["rooms"].size(), d.rooms.size());
    EXPECT_EQ(json["thing_type_counts"].size(), d.thing_type_counts.size());
    EXPECT_EQ(json["planetary"]["gases"].size(), d.planetary->gases.size());
}

}  // namespace
}  // namespace stationeers
