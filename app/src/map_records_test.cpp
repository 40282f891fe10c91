// The map transfer records without files: conversions from the core records, the vein
// summary, the height range, base64, and the JSON of every record.
#include "map_records.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "parallel.h"

namespace velmora {
namespace {

using stationeers::OreCatalogMap;
using stationeers::OreVeinDef;
using stationeers::SimVein;
using stationeers::TerrainVein;

// Picks the write_json overload from the argument's type, so one helper serves the records of
// these tests. The error check is non-fatal: a writer in error fails the test, but the text is
// still returned and compared. Comparing whole strings pins member order, escaping and number
// format as well as values, so a change to any of them in a writer shows up here.
template <class T>
std::string json_of(const T& record) {
    JsonOut out;
    write_json(out, record);
    EXPECT_FALSE(out.error());
    return out.take();
}

// JSON has no form for NaN or the infinities; the expected texts below show them written as null.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(AppMapRecords, StructuresAndPlayers) {
    struct Case {
        const char* prefab;
        bool frame;
    };
    // The match is on "Frame" with exactly this case, wherever it stands: at the start, in the
    // middle or at the end of the prefab. A lower-case or all-capitals spelling does not count,
    // nor does an empty prefab.
    for (const Case& c : {Case{"FrameWall", true}, Case{"StructureFrameIron", true}, Case{"StructureWallFrame", true},
                          Case{"StructureframeIron", false}, Case{"StructureFRAME", false}, Case{"", false}}) {
        EXPECT_EQ(StructureDto::from({"1", c.prefab, 0, 0, 0}).is_frame, c.frame) << c.prefab;
    }

    // The first row holds finite numbers, which keep a fraction or exponent in the text (-2
    // becomes -2.0, 3e20 becomes 3e+20). The second holds a quote to be escaped and three values
    // without a JSON form.
    const std::vector<stationeers::StructurePoint> structures{{"10", "StructureWallFrame", 1.5, -2, 3e20},
                                                              {"11", "Structure\"Q\"", kNaN, kInf, -kInf}};
    const auto s = structure_dtos(structures);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(json_of(s[0]),
              R"({"reference_id":"10","prefab":"StructureWallFrame","x":1.5,"y":-2.0,"z":3e+20,"is_frame":true})");
    EXPECT_EQ(json_of(s[1]), R"({"reference_id":"11","prefab":"Structure\"Q\"","x":null,"y":null,"z":null,"is_frame":false})");

    // The player's prefab is not carried.
    const auto p = player_dtos({{"20", "Ann", "Character", 7, 8.25, -9}});
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(json_of(p[0]), R"({"reference_id":"20","custom_name":"Ann","x":7.0,"y":8.25,"z":-9.0})");
    EXPECT_TRUE(structure_dtos({}).empty());
}

// Builds a saved vein with one entry per flag, so the list's length is the total block count and
// its true flags are the remaining blocks. Position B is one step along x from position A, which
// lets a test tell which of the two was copied. The cast is needed because x + 1 is an int, and
// narrowing it inside braces does not compile.
TerrainVein vein(std::int16_t x, std::int16_t y, std::int16_t z, std::int32_t hash, std::vector<bool> present) {
    TerrainVein v;
    v.position_a = {x, y, z};
    v.position_b = {static_cast<std::int16_t>(x + 1), y, z};
    v.ore_hash = hash;
    for (bool p : present) v.entries.push_back({p, 127, 127, 127, 0});
    return v;
}

TEST(AppMapRecords, SaveVeinsAreNamedThroughTheCatalog) {
    OreCatalogMap catalog;
    // The map key is the hash that a vein carries; the shown name is the definition's second
    // string, "Iron", and the last two numbers are the minimum and maximum drop.
    catalog[77] = OreVeinDef{"DefaultIronVein", "Iron", 77, 10.0f, 120, 2, 4};

    // Two of three entries are present, so total is 3, remaining is 2 and the vein counts as
    // touched. World x is -300, from position A; position B would give -299. The empty probe has
    // no cluster, so the surface flag is false.
    const auto known = save_vein_dto(vein(-300, 12, 2000, 77, {true, false, true}), catalog, SurfaceProbe{});
    EXPECT_EQ(json_of(known),
              R"({"world_x":-300,"world_y":12,"world_z":2000,"ore_name":"Iron","is_surface":false,"is_touched":true,)"
              R"("total_blocks":3,"remaining_blocks":2,"min_drop":2,"max_drop":4})");

    // An unknown hash shows its 32 bits; a negative one its two's complement.
    const auto minus_one = save_vein_dto(vein(-32768, -1, 32767, -1, {false}), catalog, SurfaceProbe{});
    // The raw string needs the J delimiter: the name ends in a parenthesis followed by a quote,
    // which would close a plain raw string early. With no definition found, both drops stay at 1.
    EXPECT_EQ(json_of(minus_one),
              R"J({"world_x":-32768,"world_y":-1,"world_z":32767,"ore_name":"Unknown (0xFFFFFFFF)","is_surface":false,)J"
              R"("is_touched":true,"total_blocks":1,"remaining_blocks":0,"min_drop":1,"max_drop":1})");
    EXPECT_EQ(save_vein_dto(vein(0, 0, 0, 0x1A2B, {}), {}, SurfaceProbe{}).ore_name, "Unknown (0x00001A2B)");
    // Hash 77 is known to the catalog above, but this call passes an empty one, so the name falls
    // back to the hash in hex: 77 is 4 * 16 + 13, or 4D, padded to eight digits.
    EXPECT_EQ(save_vein_dto(vein(0, 0, 0, 77, {}), {}, SurfaceProbe{}).ore_name, "Unknown (0x0000004D)");
}

TEST(AppMapRecords, PredictedVeinsAreWholeAndUntouched) {
    SimVein v;
    v.def = OreVeinDef{"IceSurface", "Ice", 5, 20.0f, 30, 3, 7};
    // These coordinates lie outside the 16-bit range of saved veins, so a predicted position must
    // stay 32 bits wide on its way to the record.
    v.position = {-100000, 5, 2147483647};
    // The surface flag of a predicted vein comes from this field, not from a probe of the master
    // cluster as for saved veins.
    v.in_crust = true;
    EXPECT_EQ(json_of(predicted_vein_dto(v)),
              R"({"world_x":-100000,"world_y":5,"world_z":2147483647,"ore_name":"Ice","is_surface":true,)"
              R"("is_touched":false,"total_blocks":30,"remaining_blocks":30,"min_drop":3,"max_drop":7})");
}

TEST(AppMapRecords, MeanDrop) {
    struct Case {
        std::uint32_t min, max;
        double mean;
    };
    // For 2 and 10 the mean is (2 + 9) / 2 = 5.5. With a maximum of 0 the result must be the
    // minimum, so max - 1 must not wrap round to 4294967295: 0 and 0 give 0, 5 and 0 give 5.
    for (const Case& c : {Case{1, 1, 1.0}, Case{1, 3, 1.5}, Case{2, 10, 5.5}, Case{0, 0, 0.0}, Case{0, 1, 0.0},
                          Case{5, 0, 5.0}, Case{3, 3, 3.0}, Case{0, 2, 0.5}}) {
        EXPECT_EQ(mean_drop_f32(c.min, c.max), c.mean) << c.min << " " << c.max;
        EXPECT_EQ(mean_drop_f64(c.min, c.max), c.mean) << c.min << " " << c.max;
    }
    // Save veins round their operands to single precision, predicted veins do not.
    EXPECT_EQ(mean_drop_f32(16777217, 16777217), 16777216.0);
    // 16777217 is 2^24 + 1, the first whole number that single precision cannot hold; double keeps
    // it exactly.
    EXPECT_EQ(mean_drop_f64(16777217, 16777217), 16777217.0);
    // Here min plus min is 8589934590, too large for 32 bits, so the sum has to be formed in
    // floating point. The next case gives (1 + 4294967294) / 2.
    EXPECT_EQ(mean_drop_f64(4294967295u, 4294967295u), 4294967295.0);
    EXPECT_EQ(mean_drop_f64(1, 4294967295u), 2147483647.5);
}

TEST(AppMapRecords, VeinSummaryRows) {
    VeinSummary s;
    // Iron comes to 10 * 1.5 + 2 * 1.5 = 18, Gold to 4 * 5.5 = 22 and Ice to 18 * 1 = 18. Iron and
    // Ice tie, and Iron stays ahead because it was added first.
    s.add("Iron", 10, 1.5);
    s.add("Unknown (0x00000001)", 0, 1.0);  // counted, adds no ore
    s.add("Gold", 4, 5.5);
    s.add("Iron", 2, 1.5);
    s.add("Unknown (0x00000002)", 0, 1.0);
    s.add("Ice", 18, 1.0);
    // finish() can only be called on an rvalue, hence the move; the summary is not used again
    // afterwards.
    const auto rows = std::move(s).finish();
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(json_of(rows[0]), R"({"ore_name":"Gold","vein_count":1,"remaining_blocks":4,"estimated_ore":22.0})");
    EXPECT_EQ(json_of(rows[1]), R"({"ore_name":"Iron","vein_count":2,"remaining_blocks":12,"estimated_ore":18.0})");
    EXPECT_EQ(json_of(rows[2]), R"({"ore_name":"Ice","vein_count":1,"remaining_blocks":18,"estimated_ore":18.0})");
    // Equal amounts keep the order in which their ores first came.
    EXPECT_EQ(rows[3].ore_name, "Unknown (0x00000001)");
    EXPECT_EQ(rows[3].vein_count, 1u);
    EXPECT_EQ(rows[3].estimated_ore, 0.0);
    EXPECT_EQ(rows[4].ore_name, "Unknown (0x00000002)");

    EXPECT_TRUE(VeinSummary{}.finish().empty());

    // The counters wrap modulo 2^32; the estimate is a double and does not.
    VeinSummary big;
    // 4294967295 + 2 is 4294967297, which leaves 1 in the 32-bit counter, while a double holds the
    // full sum exactly.
    big.add("Iron", 4294967295u, 1.0);
    big.add("Iron", 2, 1.0);
    const auto wrapped = std::move(big).finish();
    ASSERT_EQ(wrapped.size(), 1u);
    EXPECT_EQ(wrapped[0].remaining_blocks, 1u);
    EXPECT_EQ(wrapped[0].estimated_ore, 4294967297.0);
}

TEST(AppMapRecords, HeightRange) {
    // The smallest 32-bit value marks a cell without data. It must be skipped, or it would become
    // the minimum of any map with a gap. The value just above it is already a real height.
    constexpr std::int32_t none = std::numeric_limits<std::int32_t>::min();
    EXPECT_EQ(height_range({}), (std::array<std::int32_t, 2>{0, 0}));
    EXPECT_EQ(height_range({none, none}), (std::array<std::int32_t, 2>{0, 0}));
    EXPECT_EQ(height_range({none, 40, -7, none, 12}), (std::array<std::int32_t, 2>{-7, 40}));
    EXPECT_EQ(height_range({none + 1}), (std::array<std::int32_t, 2>{none + 1, none + 1}));
    EXPECT_EQ(height_range({2147483647, none, 5}), (std::array<std::int32_t, 2>{5, 2147483647}));
}

TEST(AppMapRecords, Base64) {
    // RFC 4648's vectors, then every byte value.
    const std::pair<const char*, const char*> vectors[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                                                           {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                                                           {"foobar", "Zm9vYmFy"}};
    for (const auto& [in, out] : vectors) EXPECT_EQ(base64_encode(in), out) << in;
    std::string all;
    // Values from 128 up become negative where char is signed, so the encoder has to treat its
    // input as unsigned bytes to index its alphabet correctly.
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    const std::string b = base64_encode(all);
    // 256 bytes are 85 groups of three and one byte left over: 85 * 4 + 4 = 344 characters, the
    // last group padded with two signs.
    EXPECT_EQ(b.size(), 344u);
    EXPECT_EQ(b.substr(0, 8), "AAECAwQF");
    EXPECT_EQ(b.substr(b.size() - 8), "/P3+/w==");
    // The explicit length keeps the trailing zero byte, which would otherwise end the string after
    // two bytes.
    EXPECT_EQ(base64_encode(std::string("\xFF\xFE\x00", 3)), "//4A");
}

TEST(AppMapRecords, BatteryOverlayGolden) {
    BatteryOverlayDto o;
    o.batteries.push_back({"5", "ItemBatteryCell", "Spare \"A\"", "4", "1", 50000, 50000, 1.0, 2.5, -3.0});
    // Both the NaN charge and the infinite x become null, while y and z of 0.0 stay numbers: zero
    // is a position, not an absent one.
    o.batteries.push_back({"6", "StructureBattery", "", "", "", kNaN, 3600000, kInf, 0.0, 0.0});
    o.structures.push_back({"4", "StructureBattery", 1, 2.5, -3, false});
    o.players.push_back({"9", "Ann", 0, 0, 0});
    EXPECT_EQ(json_of(o),
              R"({"batteries":[{"reference_id":"5","prefab":"ItemBatteryCell","custom_name":"Spare \"A\"",)"
              R"("parent_reference_id":"4","parent_slot_id":"1","power_stored":50000.0,"capacity":50000.0,"x":1.0,"y":2.5,"z":-3.0},)"
              R"({"reference_id":"6","prefab":"StructureBattery","custom_name":"","parent_reference_id":"",)"
              R"("parent_slot_id":"","power_stored":null,"capacity":3600000.0,"x":null,"y":0.0,"z":0.0}],)"
              R"("structures":[{"reference_id":"4","prefab":"StructureBattery","x":1.0,"y":2.5,"z":-3.0,"is_frame":false}],)"
              R"("players":[{"reference_id":"9","custom_name":"Ann","x":0.0,"y":0.0,"z":0.0}]})");
    // An empty optional gives the same null as a non-finite coordinate, so a reader of the JSON
    // cannot tell the two apart.
    BatteryDto absent;
    EXPECT_NE(json_of(absent).find(R"("x":null,"y":null,"z":null})"), std::string::npos);
    EXPECT_EQ(json_of(BatteryOverlayDto{}), R"({"batteries":[],"structures":[],"players":[]})");
}

TEST(AppMapRecords, VeinOverlaysGolden) {
    // Filled by position, so reordering the fields of VeinDto would silently change what these
    // values mean: the last four are total, remaining, minimum and maximum drop.
    VeinDto v{1, 2, 3, "Iron", true, true, 5, 4, 2, 4};
    WorldOverlayDto o;
    o.veins = {v};
    o.structures.push_back({"4", "StructureFrame", 1, 2, 3, true});
    o.vein_summary.push_back({"Iron", 1, 4, 10.0});
    EXPECT_EQ(json_of(o),
              R"({"veins":[{"world_x":1,"world_y":2,"world_z":3,"ore_name":"Iron","is_surface":true,"is_touched":true,)"
              R"("total_blocks":5,"remaining_blocks":4,"min_drop":2,"max_drop":4}],)"
              R"("structures":[{"reference_id":"4","prefab":"StructureFrame","x":1.0,"y":2.0,"z":3.0,"is_frame":true}],)"
              R"("players":[],"vein_summary":[{"ore_name":"Iron","vein_count":1,"remaining_blocks":4,"estimated_ore":10.0}]})");
    EXPECT_EQ(json_of(WorldOverlayDto{}), R"({"veins":[],"structures":[],"players":[],"vein_summary":[]})");

    // No shared text is set, so the veins come from the record's own list. The seed is signed and
    // the elapsed time unsigned, hence one negative value and one at the top of 32 bits.
    SimulatedVeinsDto s;
    s.world_seed = -5;
    s.stats.candidates_rejected_by_dedup = 2;
    s.stats.veins_accepted = 3;
    s.elapsed_ms = 4294967295u;
    EXPECT_EQ(json_of(s),
              R"({"veins":[],"vein_summary":[],"world_seed":-5,"stats":{"clusters_scanned":0,"clusters_accepted":0,)"
              R"("candidates_generated":0,"candidates_rejected_by_density":0,"candidates_rejected_by_dedup":2,)"
              R"("veins_accepted":3},"elapsed_ms":4294967295})");
}

// A large answer is written in blocks on the pool; its bytes are those of the veins
// written one after another, whatever the pool's size.
TEST(AppMapRecords, LargePredictedAnswerIsTheVeinsInOrder) {
    SimulatedVeinsDto s;
    // Record lengths vary with the digits, the sign and the escaped quotes in every third name, so
    // a piece put in the wrong place would change the text.
    for (int i = 0; i < 40000; ++i)
        s.veins.push_back({i, -i, i * 7, i % 3 ? "Iron" : "Gold \"x\"", i % 2 == 0, false, static_cast<std::uint32_t>(i),
                           static_cast<std::uint32_t>(i / 2), 1, 9});
    s.world_seed = 3;
    std::string veins;
    for (const auto& v : s.veins) veins += (veins.empty() ? "" : ",") + json_of(v);
    const std::string want = "{\"veins\":[" + veins +
                             R"(],"vein_summary":[],"world_seed":3,"stats":{"clusters_scanned":0,"clusters_accepted":0,)"
                             R"("candidates_generated":0,"candidates_rejected_by_density":0,"candidates_rejected_by_dedup":0,)"
                             R"("veins_accepted":0},"elapsed_ms":0})";
    // Comparing inside EXPECT_TRUE keeps a failure from printing two texts of 40000 records each.
    EXPECT_TRUE(json_of(s) == want);
    EXPECT_TRUE(stationeers::parallel::with_threads(1, [&] { return json_of(s); }) == want);
}

// An answer from the shared text of a prediction holds the bytes of the kept veins'
// records written one by one, and their summary fed one vein at a time: with veins left
// out at both ends, at and across the text's block edges, and two veins at one position.
TEST(AppMapRecords, SharedVeinTextAnswersAsTheRecordsOneByOne) {
    // IronA and IronB share an ore name but differ in blocks and drops, so two definitions must
    // feed one summary row. Ice and Coal have no blocks, so both rows estimate 0 and their order
    // depends on which ore appears first among the kept veins: Coal at vein 2, Ice at vein 4.
    const std::vector<OreVeinDef> defs = {{"IronA", "Iron", 1, 10.0f, 30, 1, 3},
                                          {"IronB", "Iron", 2, 10.0f, 20, 2, 5},
                                          {"Gold", "Gold \"x\"", 3, 5.0f, 7, 4, 4},
                                          {"Ice", "Ice", 4, 1.0f, 0, 1, 9},
                                          {"Coal", "Coal", 5, 1.0f, 0, 0, 0}};
    std::vector<SimVein> veins;
    for (int i = 0; i < 40000; ++i) {
        // The first ore to appear is dropped with the first vein, so rows follow the kept veins.
        const OreVeinDef& d = defs[i == 0 ? 2 : (i * 7 + i / 1000) % defs.size()];
        // The index is part of x, so no two veins share a position until the next statement makes
        // one pair do so.
        veins.push_back(SimVein{d, {i, 0, -i}, {i - 20000, i % 4000, -i}, i % 3 == 0});
    }
    // One saved position now matches two veins, and both must be left out.
    veins[30001].position = veins[30000].position;
    // With 16384 veins to a block, the edges lie between 16383 and 16384 and between 32767 and
    // 32768. The list must stay ascending, because it is compared directly with the removed
    // indices.
    const std::vector<std::size_t> gone = {0, 16383, 16384, 16385, 20000, 30000, 30001, 32767, 32768, 39999};
    // The first saved position matches no vein and must remove nothing. The pair at 30000 and
    // 30001 then enters its shared position twice, so duplicates must do no harm either.
    std::vector<std::array<std::int32_t, 3>> saved = {{999999, 0, 0}};
    for (std::size_t i : gone) saved.push_back(veins[i].position);

    SimulatedVeinsDto want;
    VeinSummary summary;
    // Builds the expected answer the slow way, one record at a time and without kinds or shared
    // text, so it does not depend on the code under test for choosing veins.
    for (std::size_t i = 0; i < veins.size(); ++i) {
        if (std::find(gone.begin(), gone.end(), i) != gone.end()) continue;
        const VeinDto d = predicted_vein_dto(veins[i]);
        summary.add(d.ore_name, d.remaining_blocks, mean_drop_f64(d.min_drop, d.max_drop));
        want.veins.push_back(d);
    }
    want.vein_summary = std::move(summary).finish();

    for (int threads : {1, 8}) {
        // Kinds, answer and text are all built inside the call, so each runs under the given
        // thread count.
        auto got = stationeers::parallel::with_threads(threads, [&] {
            auto answer = predicted_answer(veins, PredictedVeinKinds::of(veins), saved);
            answer.vein_text = PredictedVeinsText::of(veins);
            return answer;
        });
        EXPECT_EQ(got.removed, gone);
        // predicted_answer supplies only veins and summary; the remaining members are set alike on
        // both sides so that whole texts can be compared.
        for (SimulatedVeinsDto* d : {&want, &got}) {
            d->world_seed = -7;
            d->stats.candidates_rejected_by_dedup = 10;
            d->stats.veins_accepted = 40000;
            d->elapsed_ms = 12;
        }
        const std::string expected = json_of(want);
        // The same answer is checked along both routes: written into a single text here, and
        // assembled from shared parts below.
        EXPECT_TRUE(json_of(got) == expected) << threads;
        const DispatchResult answer = simulated_veins_answer(got);
        EXPECT_EQ(answer.kind, DispatchResult::Kind::Ok);
        EXPECT_EQ(answer.size(), expected.size());
        EXPECT_TRUE(answer.whole() == expected) << threads;
        // The kept stretches are 1 to 16382, 16386 to 19999, 20001 to 29999, 30002 to 32766 and
        // 32769 to 39998. None crosses a block edge, because the veins on both sides of each edge
        // are removed; keeping those would change this count.
        EXPECT_EQ(answer.parts.size(), 5u);  // the kept stretches, shared, not copied
    }

    // Nothing left out, and nothing predicted.
    auto all = predicted_answer(veins, PredictedVeinKinds::of(veins), {});
    EXPECT_TRUE(all.removed.empty());
    const std::vector<SimVein> none;
    auto empty = predicted_answer(none, PredictedVeinKinds::of(none), saved);
    empty.vein_text = PredictedVeinsText::of(none);
    // With no veins there are no blocks to share, and saved positions have nothing to match, so
    // the answer equals a default one.
    EXPECT_EQ(simulated_veins_answer(empty).whole(), json_of(SimulatedVeinsDto{}));
}

TEST(AppMapRecords, TerrainSnapshotGolden) {
    TerrainSnapshot t;
    t.world_name = "Mars \"2\"";
    t.world_size = 4096;
    // Four heights fill the 2 by 2 grid. The cell without data is written as its raw number, not
    // as null, and the range of -3 to 17 leaves it out.
    t.heightmap = {-2048.0, -2048.0, 2, 2, 8.0, -3, 17, {std::numeric_limits<std::int32_t>::min(), -3, 17, 0}};
    EXPECT_EQ(json_of(t),
              R"({"world_name":"Mars \"2\"","world_size":4096,"heightmap":{"world_origin_x":-2048.0,"world_origin_z":-2048.0,)"
              R"("width":2,"height":2,"cell_meters":8.0,"min_y":-3,"max_y":17,"heights":[-2147483648,-3,17,0]},)"
              R"("deep_miner_regions":null})");

    t.heightmap = {};
    // "PNG" stands in as three plain bytes, which encode to four characters without padding. The
    // colours are 8-bit integers and must come out as numbers, not as characters.
    t.deep_miner_regions = DeepMinerRegionsDto{3, 1, base64_encode("PNG"), {{"DeepMinerRegionIron", "Iron", 255, 0, 7}}};
    EXPECT_EQ(json_of(t),
              R"({"world_name":"Mars \"2\"","world_size":4096,"heightmap":{"world_origin_x":0.0,"world_origin_z":0.0,)"
              R"("width":0,"height":0,"cell_meters":0.0,"min_y":0,"max_y":0,"heights":[]},)"
              R"("deep_miner_regions":{"pixel_width":3,"pixel_height":1,"png_base64":"UE5H",)"
              R"("regions":[{"id":"DeepMinerRegionIron","display_name":"Iron","r":255,"g":0,"b":7}]}})");
}

}  // namespace
}  // namespace velmora
