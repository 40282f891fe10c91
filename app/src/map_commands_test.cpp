// The map commands over a synthetic installation (pristine terrain chunks, mineables, a
// region texture) and synthetic saves with ore veins, in a fake home.
#include "map_commands.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "app_state.h"
#include "compact_veins_reader_test.h"
#include "dispatcher.h"
#include "heightmap.h"
#include "fixtures.h"
#include "install_fixtures.h"
#include "mineables.h"
#include "ore_catalog.h"
#include "regions.h"
#include "terrain_fixtures.h"
#include "terrain_install_fixtures.h"
#include "text.h"
#include "vein_simulator.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
namespace fx = velmora::fixtures;
using Kind = DispatchResult::Kind;

// Returns the text with its own quotes and escapes, so load() can paste it straight into the
// argument object after the key.
std::string json_string(std::string_view s) {
    std::string out;
    stationeers::append_json_string(out, s);
    return out;
}

// Strict decoder for the region texture. Six bits per character collect in acc, and a byte leaves
// as soon as eight are there: T (19) and W (22) give 19 * 64 + 22 = 1238 in 12 bits, and 1238 >> 4
// is 77, the letter M, with 4 bits kept for the next one. Decoding ends at the first padding sign.
// A character outside the alphabet returns a marker text, so the comparison with the file's bytes
// fails visibly instead of crashing.
std::string base64_decode(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        if (c == '=') break;
        const int v = value(c);
        if (v < 0) return "<not base64>";
        acc = acc << 6 | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            // The mask cuts off bits that earlier bytes already used. They stay in acc and are
            // pushed out at the top by later shifts, which is well defined because acc is
            // unsigned.
            out.push_back(static_cast<char>(acc >> bits & 0xFF));
        }
    }
    return out;
}

// A save names a vein's ore by the signed key of its id's CRC-32, not by the id itself, so the
// fixtures must derive the key the same way the catalog does.
std::int32_t hash_of(std::string_view id) { return stationeers::ore_hash_key(stationeers::crc32::checksum(id)); }

const std::int32_t kIronHash = hash_of("DefaultIronVein");

// The world name written here decides which folder under Worlds the commands look in, which is how
// a test can point a save at another folder.
std::string meta_xml(std::string_view world_name) {
    return fx::WorldMetaXmlBuilder().id("meta-1").field("WorldName", world_name).build();
}

// A world with two structures (one a frame), a player and a seed.
std::string plain_world_xml(std::optional<std::int64_t> seed = 4242) {
    // With nullopt the seed is left out of the XML altogether, which differs from writing seed 0
    // and lets a test check the default.
    fx::WorldXmlBuilder b;
    if (seed) b.world_seed(*seed);
    b.structure(10, "StructureWallFrame", 1, 2, 3);
    b.structure(11, "StructureSolarPanel", -4.5, 5, 6);
    b.human(20, "Ann", 7, 8, 9);
    return b.build();
}

// Builds one vein of a save. Position a is the one the overlay reports, while position b only
// decides the surface flag. Each bool becomes one block entry with its own running x offset:
// {true, false, true} makes three blocks in total with two remaining. The coordinates are 16-bit,
// so larger world positions do not fit.
fx::VeinPlan vein_plan(std::array<std::int16_t, 3> a, std::array<std::int16_t, 3> b, std::int32_t hash,
                       std::vector<bool> present) {
    fx::VeinPlan v;
    v.ax = a[0], v.ay = a[1], v.az = a[2];
    v.bx = b[0], v.by = b[1], v.bz = b[2];
    v.ore_hash = hash;
    int k = 0;
    for (bool p : present) v.entries.push_back({k++, 0, 0, p, 0});
    return v;
}

// Packs the veins into the bytes of a save's terrain.dat. Depth and ground height are the same for
// each test, so differences between saves come from the vein list alone. An empty list still gives
// a readable file, unlike leaving the entry out of the archive.
std::string terrain_with(std::vector<fx::VeinPlan> veins) {
    fx::TerrainPlan plan;
    plan.max_depth = 4;
    plan.ground_height = 4;
    plan.carve_mined_entries = false;
    plan.veins = std::move(veins);
    return fx::terrain_dat(plan);
}

// Chunk 0 of the pristine terrain (master x, y, z 0..1023): a dense crust block of edge
// 512 at the origin, a dense rock block (no crust bit) of edge 256 beside it, air above.
std::string chunk0() {
    // The blocks' highest solid nodes are y = 511 and y = 255. These two heights are what the
    // snapshot tests expect, so changing an edge here means changing the numbers there.
    return fx::gzip_bytes(fx::chunk_content(10, fx::chunk_with_cubes({{0, 0, 0, 512, 255, 1}, {512, 0, 0, 256, 255, 2}})));
}

// A fake home with one installation holding the world "Europa", and a logger whose
// lines are kept as "level|text".
class MapCommands : public ::testing::Test {
protected:
    // make_env() assigns sink_ and logger_ and captures this, so it must run after those members
    // are constructed. The order of the member declarations ensures that, not this initializer.
    MapCommands() : state_(make_env()) {}

    Environment make_env() {
        // Only the latest 64 lines are kept. Tests that compare the number of lines before and
        // after a call hold only while they write fewer than that.
        sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
        logger_ = std::make_shared<spdlog::logger>("map-test", sink_);
        logger_->set_pattern("%l|%v");
        logger_->set_level(spdlog::level::info);
        Environment env = Environment::process();
        // The closures read home_, faults_ and clock_ through the fixture at the moment of the
        // call. A test can therefore swap the clock long after the application state was built.
        env.home = [this]() -> std::optional<fs::path> { return home_; };
        env.fatal = [this](const std::string& m) { faults_.push_back(m); };
        env.logger = logger_;
        env.monotonic_clock = [this] { return clock_ ? clock_() : std::chrono::steady_clock::now(); };
        return env;
    }

    // The place under the fake home where the installation is expected. The loaded world keeps the
    // paths found for it, so a test that adds an installation later has to load the world again
    // before the commands see it.
    fs::path root() const { return home_ / ".local/share/Steam/steamapps/common/Stationeers"; }
    fs::path sa() const { return fx::streaming_assets_of(root()); }
    fs::path world_dir() const { return sa() / "Worlds" / "Europa"; }
    fs::path terrain_dir() const { return world_dir() / "Terrain"; }

    // The installation: mineables, the world's XML with its region set and texture, and
    // the terrain chunk files.
    void make_full_install() {
        // The region path in the world's XML is relative to the streaming assets folder, so it
        // names the very file written below as regions.png. Run this before load(), since the
        // world takes up its installation when it is loaded.
        fx::make_install(root(), {{{"mineables.xml", fx::sample_mineables_xml()}},
                                  {{"Europa", fx::region_world_xml("DeepMinerRegions", "Worlds/Europa/regions.png",
                                                                   fx::sample_regions())}}});
        fx::write_file(world_dir() / "regions.png", fx::region_texture_png(16, 8, fx::sample_regions()));
        fx::write_file(terrain_dir() / "Terrain0.dat", chunk0());
    }

    fs::path save_path() const { return home_ / "Documents/My Games/Stationeers/saves/Alpha/Alpha.save"; }

    // Writes the save archive at its fixed path, replacing an earlier one. An empty world_xml
    // leaves world.xml out and nullopt leaves terrain.dat out, which gives the missing-entry
    // errors. An already loaded world is not told about the change, and the cache tests build on
    // that: whatever still answers the old content came from memory.
    void write_save(std::string_view world_xml, std::optional<std::string> terrain,
                    std::string_view world_name = "Europa") {
        std::vector<fx::ZipEntry> entries{{"world_meta.xml", meta_xml(world_name)}};
        if (!world_xml.empty()) entries.emplace_back("world.xml", std::string(world_xml));
        if (terrain) entries.emplace_back("terrain.dat", *terrain);
        fx::make_dirs(save_path().parent_path());
        fx::write_zip(save_path(), entries);
    }

    // Goes through the dispatcher, so the tests see the JSON or error text of the whole path.
    // Tests that need the typed record call the command function directly.
    DispatchResult call(std::string_view command, std::string_view args = "{}") {
        return dispatch(state_, command, args);
    }

    // Each load starts a new world with empty caches, so tests also use it as a reset. A failed
    // ASSERT here leaves only this helper, and the calling test goes on.
    void load() {
        const auto r = call("cmd_load_world", "{\"savePath\":" + json_string(save_path().native()) + "}");
        ASSERT_EQ(r.kind, Kind::Ok) << r.text;
    }

    // Uses EXPECT because a fatal assertion cannot be used in a function that returns a value.
    // After a failure the caller still gets a text to compare.
    std::string ok_text(std::string_view command) {
        const auto r = call(command);
        EXPECT_EQ(r.kind, Kind::Ok) << command << ": " << r.text;
        return r.whole();
    }

    std::string error_text(std::string_view command) {
        const auto r = call(command);
        EXPECT_EQ(r.kind, Kind::Error) << command << ": " << r.text;
        return r.text;
    }

    // The logger's formatter ends each line with a line break, which is stripped here so that a
    // test can compare the bare "level|text".
    std::vector<std::string> log_lines() const {
        auto lines = sink_->last_formatted();
        for (auto& l : lines)
            while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
        return lines;
    }

    // Runs fn with the state lock held. The commands take the same lock, so fn must not call one,
    // and it must not let an exception escape, since that poisons the lock. An ASSERT inside fn
    // ends only fn.
    template <class Fn>
    void with_world(Fn fn) {
        auto g = state_.lock();
        ASSERT_TRUE(g.world());
        fn(*g.world());
    }

    // What a successful apply drops.
    void drop_save_caches() {
        // The master cluster, the mineables and the ore catalog are left alone: they come from the
        // installation, which an apply to the save does not change.
        with_world([](LoadedWorld& w) {
            w.overlay.reset();
            w.terrain.reset();
            w.simulated_veins.reset();
        });
    }

    // Declared before home_, whose initializer reads its path.
    fx::ScratchDir scratch_{"velmora-map"};
    fs::path home_ = scratch_.path() / "home";
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
    std::shared_ptr<spdlog::logger> logger_;
    std::vector<std::string> faults_;
    // While empty, the real steady clock is used. The predicted veins take their elapsed time from
    // it.
    std::function<std::chrono::steady_clock::time_point()> clock_;
    // Must stay the last member. Its constructor calls make_env(), which fills sink_ and logger_.
    // Declared earlier, it would write to members not yet constructed, and their own
    // initialization would then set them back to null. Being last also means it is destroyed
    // first, while the members its closures use still exist.
    AppState state_;
};

// ---------------------------------------------------------------------------------------
// Terrain snapshot

TEST_F(MapCommands, SnapshotRefusalsInOrder) {
    // No installation at all.
    write_save(plain_world_xml(), terrain_with({}));
    load();
    EXPECT_EQ(error_text("cmd_get_terrain_snapshot"), "no Stationeers install discovered for this world");
    // Both the installation and the terrain are lacking here. The answer names the terrain, which
    // shows that the cluster is tested before the installation.
    EXPECT_EQ(error_text("cmd_get_simulated_veins"),
              "terrain map not loaded — open the terrain map first so the master cluster is available");

    // An installation whose world has no Terrain folder.
    fx::make_install(root(), {{{"mineables.xml", fx::sample_mineables_xml()}}, {{"Europa", "<GameData/>"}}});
    load();
    EXPECT_EQ(error_text("cmd_get_terrain_snapshot"),
              "Terrain folder missing: " + stationeers::path_display(terrain_dir()));

    // A world name that climbs out of Worlds never finds a folder, even where one exists.
    fx::make_dirs(sa() / "Europa" / "Terrain");
    write_save(plain_world_xml(), terrain_with({}), "../Europa");
    load();
    // The folder this path resolves to was created above, so the refusal comes from the name and
    // not from the disk. The message shows the path as joined, with its dots unresolved.
    EXPECT_EQ(error_text("cmd_get_terrain_snapshot"),
              "Terrain folder missing: " + stationeers::path_display(sa() / "Worlds" / ".." / "Europa" / "Terrain"));
    with_world([](LoadedWorld& w) { EXPECT_FALSE(w.master_cluster); });
    // A refusal is an ordinary answer: it leaves neither a log line nor a fault.
    EXPECT_TRUE(log_lines().empty());
    EXPECT_TRUE(faults_.empty());
}

TEST_F(MapCommands, SnapshotOfTheInstall) {
    make_full_install();
    write_save(plain_world_xml(), terrain_with({}));
    load();

    auto snap = cmd_get_terrain_snapshot(state_);
    ASSERT_TRUE(snap) << snap.error();
    EXPECT_EQ(snap->world_name, "Europa");
    EXPECT_EQ(snap->world_size, 4096u);
    const HeightmapDto& h = snap->heightmap;
    // The map is centred on the world's origin, so its first corner lies at minus half the world
    // size: -4096 / 2 = -2048. Its 4096 metres in cells of 8 give 512 cells a side.
    EXPECT_EQ(h.world_origin_x, -2048.0);
    EXPECT_EQ(h.world_origin_z, -2048.0);
    EXPECT_EQ(h.width, 512u);
    EXPECT_EQ(h.height, 512u);
    EXPECT_EQ(h.cell_meters, 8.0);
    ASSERT_EQ(h.heights.size(), 512u * 512u);
    // Rows along z, x within a row: the crust block covers cells 0..63 both ways, the
    // rock block cells 64..95 along x and 0..31 along z.
    EXPECT_EQ(h.heights[0], 511);
    // The index is z * 512 + x. Cell 63 spans master 504 to 511, the last cell inside the crust
    // block on both axes.
    EXPECT_EQ(h.heights[63 * 512 + 63], 511);
    // Cell x = 80, z = 10 starts at master x 640, z 80. That is inside the rock block, which spans
    // 512 to 767 on x and 0 to 255 on z, so ground without the crust bit counts for the height as
    // well.
    EXPECT_EQ(h.heights[10 * 512 + 80], 255);
    // z = 40 starts at master 320, past the rock block's 255, so the column holds nothing solid.
    // The next check does the same beyond the crust block's edge and would catch x and z being
    // swapped.
    EXPECT_EQ(h.heights[40 * 512 + 80], stationeers::kNoHeight);
    EXPECT_EQ(h.heights[80 * 512 + 10], stationeers::kNoHeight);
    // The empty cells' marker is far below each real height, so a minimum of 255 shows that the
    // range leaves such cells out.
    EXPECT_EQ(h.min_y, 255);
    EXPECT_EQ(h.max_y, 511);

    ASSERT_TRUE(snap->deep_miner_regions);
    const auto& d = *snap->deep_miner_regions;
    EXPECT_EQ(d.pixel_width, 16u);
    EXPECT_EQ(d.pixel_height, 8u);
    EXPECT_EQ(base64_decode(d.png_base64), fx::read_file(world_dir() / "regions.png"));
    // The decoder above stops at the padding and would not notice if it were missing, so the
    // padded length is checked on its own.
    EXPECT_EQ(d.png_base64.size() % 4, 0u);
    const auto regions = fx::sample_regions();
    ASSERT_EQ(d.regions.size(), regions.size());
    for (std::size_t i = 0; i < regions.size(); ++i) {
        EXPECT_EQ(d.regions[i].id, regions[i].id);
        EXPECT_EQ(d.regions[i].r, regions[i].r);
        EXPECT_EQ(d.regions[i].g, regions[i].g);
        EXPECT_EQ(d.regions[i].b, regions[i].b);
    }
    EXPECT_EQ(d.regions[0].display_name, "Iron");

    // The cluster stays cached with the world.
    with_world([&](LoadedWorld& w) {
        ASSERT_TRUE(w.master_cluster);
        EXPECT_EQ(w.master_cluster->dir(), terrain_dir());
    });
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(MapCommands, SnapshotJsonAndCache) {
    make_full_install();
    write_save(plain_world_xml(), terrain_with({}));
    load();

    const std::string first = ok_text("cmd_get_terrain_snapshot");
    // Searching backwards from position 0 can match only at the start, which makes this a test for
    // the prefix, including the order of the keys and the way whole doubles are written.
    EXPECT_EQ(first.rfind(R"({"world_name":"Europa","world_size":4096,"heightmap":{"world_origin_x":-2048.0,)"
                          R"("world_origin_z":-2048.0,"width":512,"height":512,"cell_meters":8.0,"min_y":255,)"
                          R"("max_y":511,"heights":[511,511,)",
                          0),
              0u)
        << first.substr(0, 300);
    // Cells without ground go out as the lowest 32-bit integer, not as null.
    EXPECT_NE(first.find(R"(,-2147483648,-2147483648,)"), std::string::npos);
    EXPECT_NE(first.find(R"("deep_miner_regions":{"pixel_width":16,"pixel_height":8,"png_base64":")"), std::string::npos);
    EXPECT_NE(first.find(R"("regions":[{"id":"DeepMinerRegionIron","display_name":"Iron","r":255,"g":0,"b":0},)"),
              std::string::npos);
    EXPECT_TRUE(log_lines().empty());

    // A cached cluster reads no chunk again: a broken chunk file changes nothing.
    fx::write_file(terrain_dir() / "Terrain0.dat", "not gzip");
    EXPECT_EQ(ok_text("cmd_get_terrain_snapshot"), first);

    // The folder test runs on every call.
    fs::rename(terrain_dir(), world_dir() / "Terrain.away");
    // The cluster is still cached at this point, yet the call is refused, so the folder is looked
    // at before the cache.
    EXPECT_EQ(error_text("cmd_get_terrain_snapshot"),
              "Terrain folder missing: " + stationeers::path_display(terrain_dir()));
    fs::rename(world_dir() / "Terrain.away", terrain_dir());

    // A new world starts without the cluster, and now meets the broken chunk.
    load();
    const std::string broken = error_text("cmd_get_terrain_snapshot");
    // The expected text is taken from the cluster loader run on the same folder. The test then
    // fixes the command's own prefix without repeating the loader's wording.
    auto direct = stationeers::MasterCluster(terrain_dir(), 4096).load_all_present();
    ASSERT_FALSE(direct);
    EXPECT_EQ(broken, "loading master cluster: " + direct.error().message());
    EXPECT_EQ(broken.rfind("loading master cluster: could not gunzip ", 0), 0u) << broken;
    // A failed load must not leave a half-filled cluster behind. That is why the call after the
    // repair succeeds without loading the world again.
    with_world([](LoadedWorld& w) { EXPECT_FALSE(w.master_cluster); });

    // Repaired, the next call loads every chunk afresh.
    fx::write_file(terrain_dir() / "Terrain0.dat", chunk0());
    EXPECT_EQ(ok_text("cmd_get_terrain_snapshot"), first);
    with_world([&](LoadedWorld& w) {
        ASSERT_TRUE(w.master_cluster);
        EXPECT_EQ(w.master_cluster->dir(), terrain_dir());
        EXPECT_EQ(w.master_cluster->world_size(), 4096u);
    });
}

TEST_F(MapCommands, SnapshotWithoutRegionMap) {
    make_full_install();
    write_save(plain_world_xml(), terrain_with({}));
    struct Case {
        const char* what;
        std::function<void()> setup;
    };
    // The setups run in order and build on each other: the world's XML is gone, then present
    // without regions, then names a texture that does not exist, then names one that exists but
    // cannot be read as a PNG. Reordering them changes what a case tests.
    const Case cases[] = {
        {"no world XML", [&] { fs::remove(world_dir() / "Europa.xml"); }},
        {"no region data", [&] { fx::write_file(world_dir() / "Europa.xml", "<GameData/>"); }},
        {"texture missing",
         [&] {
             fx::write_file(world_dir() / "Europa.xml",
                            fx::region_world_xml("DeepMinerRegions", "Worlds/Europa/none.png", fx::sample_regions()));
         }},
        {"texture not a PNG",
         [&] {
             // The previous case left the XML pointing at none.png, so it has to name regions.png
             // again before the broken picture can be met.
             fx::write_file(world_dir() / "Europa.xml",
                            fx::region_world_xml("DeepMinerRegions", "Worlds/Europa/regions.png", fx::sample_regions()));
             fx::write_file(world_dir() / "regions.png", "not a png");
         }},
    };
    for (const Case& c : cases) {
        c.setup();
        // Asks the region loader for its own error first. A setup that failed to break anything
        // would stop the test here instead of passing unnoticed.
        auto expected = stationeers::DeepMinerRegionMap::load(sa(), "Europa");
        ASSERT_FALSE(expected) << c.what;
        load();
        // Counted anew for each case, after the load, because the calls of earlier cases have
        // already left lines in the sink.
        const auto before = log_lines().size();
        auto snap = cmd_get_terrain_snapshot(state_);
        ASSERT_TRUE(snap) << c.what << ": " << snap.error();
        EXPECT_FALSE(snap->deep_miner_regions) << c.what;
        EXPECT_EQ(snap->heightmap.max_y, 511) << c.what;
        const auto lines = log_lines();
        ASSERT_EQ(lines.size(), before + 1) << c.what;
        EXPECT_EQ(lines.back(), "info|no deep-miner region map for Europa: " + expected.error().message()) << c.what;
        // A missing region map does not fail the snapshot. The key stays in the JSON with the
        // value null, so the page can rely on finding it.
        EXPECT_NE(ok_text("cmd_get_terrain_snapshot").find(R"(,"deep_miner_regions":null})"), std::string::npos);
    }

    // Without informational logging the line is not written.
    logger_->set_level(spdlog::level::warn);
    // The unreadable texture of the last case is still in place, so the reason for the message
    // still exists and only the log level can hold it back.
    const auto before = log_lines().size();
    EXPECT_TRUE(cmd_get_terrain_snapshot(state_));
    EXPECT_EQ(log_lines().size(), before);
}

// A Terrain folder without chunk files is a valid, empty world and not an error. With no ground
// anywhere, the height range is reported as 0 to 0 rather than as the marker, the region map is
// still delivered, and the cluster is cached although no chunk is present.
TEST_F(MapCommands, SnapshotOfAnEmptyTerrainFolder) {
    make_full_install();
    fs::remove(terrain_dir() / "Terrain0.dat");
    write_save(plain_world_xml(), terrain_with({}));
    load();
    auto snap = cmd_get_terrain_snapshot(state_);
    ASSERT_TRUE(snap) << snap.error();
    EXPECT_EQ(snap->heightmap.heights.size(), 512u * 512u);
    EXPECT_TRUE(std::all_of(snap->heightmap.heights.begin(), snap->heightmap.heights.end(),
                            [](std::int32_t v) { return v == stationeers::kNoHeight; }));
    EXPECT_EQ(snap->heightmap.min_y, 0);
    EXPECT_EQ(snap->heightmap.max_y, 0);
    EXPECT_TRUE(snap->deep_miner_regions);
    with_world([](LoadedWorld& w) {
        ASSERT_TRUE(w.master_cluster);
        EXPECT_TRUE(w.master_cluster->present().empty());
    });
}

// ---------------------------------------------------------------------------------------
// The save's own veins

// Position B of each vein, in world coordinates, picks the master node of its flag:
// master = world + 2048 on x and z.
std::vector<fx::VeinPlan> flagged_veins() {
    // Traced through the offset, the first vein's node is -1948 + 2048 = 100 on x and z with y =
    // 100, inside the crust block. The second has x = -1448 + 2048 = 600, inside the rock block.
    // The third lies at y = 700, above the crust's top of 511. The fourth gives x = -2049 + 2048 =
    // -1, which must answer false instead of reading outside the grid. The reported x of 10 to 14
    // tells the veins apart in the expected text.
    return {
        vein_plan({10, 20, 30}, {-1948, 100, -1948}, kIronHash, {true, false, true}),  // in the crust block
        vein_plan({11, 20, 30}, {-1448, 100, -1948}, 0x1234, {true}),                // in the rock block
        vein_plan({12, 20, 30}, {-1948, 700, -1948}, kIronHash, {false}),            // in the air
        vein_plan({13, 20, 30}, {-2049, 100, 0}, kIronHash, {true, true}),           // x below the world
        vein_plan({14, 20, 30}, {-1948, -1, -1948}, kIronHash, {true}),              // y below zero
    };
}

TEST_F(MapCommands, WorldOverlaySurfaceFlagsFollowTheSnapshot) {
    make_full_install();
    write_save(plain_world_xml(), terrain_with(flagged_veins()));
    load();

    // The overlay does not need the terrain map. As long as no cluster is cached, it answers with
    // each surface flag false instead of refusing.
    const std::string before = ok_text("cmd_get_world_overlay");
    ASSERT_EQ(call("cmd_get_terrain_snapshot").kind, Kind::Ok);
    const std::string after = ok_text("cmd_get_world_overlay");

    auto vein_json = [](int x, const char* name, bool surface, int total, int remaining, int min, int max) {
        return std::string(R"({"world_x":)") + std::to_string(x) + R"(,"world_y":20,"world_z":30,"ore_name":")" +
               name + R"(","is_surface":)" + (surface ? "true" : "false") + R"(,"is_touched":true,"total_blocks":)" +
               std::to_string(total) + R"(,"remaining_blocks":)" + std::to_string(remaining) +
               R"(,"min_drop":)" + std::to_string(min) + R"(,"max_drop":)" + std::to_string(max) + "}";
    };
    // The crust flag of the first vein is the one difference between the two answers. The iron row
    // counts four veins although one has no blocks left, and its 5 blocks times 2.5 give 12.5. The
    // last raw string needs the delimiter J, because the unknown ore's name ends in a bracket
    // followed by a quote, which would close a plain one.
    auto overlay_json = [&](bool crust_flag) {
        // Iron: 2 + 0 + 2 + 1 blocks left at a mean drop of 2.5 (drops 2 to 4).
        return R"({"veins":[)" + vein_json(10, "Iron", crust_flag, 3, 2, 2, 4) + "," +
               vein_json(11, "Unknown (0x00001234)", false, 1, 1, 1, 1) + "," + vein_json(12, "Iron", false, 1, 0, 2, 4) +
               "," + vein_json(13, "Iron", false, 2, 2, 2, 4) + "," + vein_json(14, "Iron", false, 1, 1, 2, 4) +
               R"(],"structures":[{"reference_id":"10","prefab":"StructureWallFrame","x":1.0,"y":2.0,"z":3.0,"is_frame":true},)"
               R"({"reference_id":"11","prefab":"StructureSolarPanel","x":-4.5,"y":5.0,"z":6.0,"is_frame":false}],)"
               R"("players":[{"reference_id":"20","custom_name":"Ann","x":7.0,"y":8.0,"z":9.0}],)"
               R"("vein_summary":[{"ore_name":"Iron","vein_count":4,"remaining_blocks":5,"estimated_ore":12.5},)"
               R"J({"ore_name":"Unknown (0x00001234)","vein_count":1,"remaining_blocks":1,"estimated_ore":1.0}]})J";
    };
    EXPECT_EQ(before, overlay_json(false));
    EXPECT_EQ(after, overlay_json(true));

    // Nothing of the save is cached: the answer follows the file.
    fx::WorldXmlBuilder b;
    b.structure(12, "StructureFrame", 0, 0, 0);
    // Position b at the world's origin maps to master x and z 2048, where no chunk file supplies
    // any ground. The surface flag is therefore false even though the cluster is loaded.
    write_save(b.build(), terrain_with({vein_plan({-5, 6, -7}, {0, 0, 0}, hash_of("IceSurface"), {true, true})}));
    EXPECT_EQ(ok_text("cmd_get_world_overlay"),
              R"({"veins":[{"world_x":-5,"world_y":6,"world_z":-7,"ore_name":"Ice","is_surface":false,"is_touched":true,)"
              R"("total_blocks":2,"remaining_blocks":2,"min_drop":1,"max_drop":1}],)"
              R"("structures":[{"reference_id":"12","prefab":"StructureFrame","x":0.0,"y":0.0,"z":0.0,"is_frame":true}],)"
              R"("players":[],"vein_summary":[{"ore_name":"Ice","vein_count":1,"remaining_blocks":2,"estimated_ore":2.0}]})");
    with_world([](LoadedWorld& w) {
        // The veins' archive is read for the answer and not kept, whereas the catalog, which
        // belongs to the installation, stays with the world.
        EXPECT_FALSE(w.terrain);
        EXPECT_TRUE(w.ore_catalog);
    });
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(MapCommands, WorldOverlayRefusals) {
    make_full_install();
    write_save(plain_world_xml(), terrain_with({}));
    load();

    // terrain.dat is read first, then world.xml.
    write_save("<WorldData><AllThings></Oops>", std::nullopt);
    auto terrain_error = stationeers::TerrainArchive::from_save_archive(save_path());
    ASSERT_FALSE(terrain_error);
    // Both entries are bad in this save, so the error shown tells which one is read first.
    EXPECT_EQ(error_text("cmd_get_world_overlay"), "reading terrain.dat: " + terrain_error.error().message());

    write_save("<WorldData><AllThings></Oops>", terrain_with({}));
    auto overlay_error = stationeers::WorldOverlay::from_save_archive(save_path());
    ASSERT_FALSE(overlay_error);
    EXPECT_EQ(error_text("cmd_get_world_overlay"), "reading world.xml: " + overlay_error.error().message());

    // Here world.xml is missing and terrain.dat is present but only two bytes long. The order
    // holds for this pair of faults too.
    write_save("", std::string("\x01\x02", 2));
    overlay_error = stationeers::WorldOverlay::from_save_archive(save_path());
    terrain_error = stationeers::TerrainArchive::from_save_archive(save_path());
    ASSERT_FALSE(overlay_error);
    ASSERT_FALSE(terrain_error);
    EXPECT_EQ(error_text("cmd_get_world_overlay"), "reading terrain.dat: " + terrain_error.error().message());
    // Neither refusal got as far as the catalog, which is filled only once both parts of the save
    // have been read.
    with_world([](LoadedWorld& w) { EXPECT_FALSE(w.ore_catalog); });
}

TEST_F(MapCommands, OreCatalogFallback) {
    // Without an installation the built-in catalog serves silently.
    write_save(plain_world_xml(), terrain_with({vein_plan({1, 2, 3}, {0, 0, 0}, kIronHash, {true})}));
    load();
    EXPECT_EQ(call("cmd_get_world_overlay").kind, Kind::Ok);
    with_world([](LoadedWorld& w) {
        ASSERT_TRUE(w.ore_catalog);
        // The world holds a catalog of its own even in the fallback case. Comparing the sizes
        // shows that it is the built-in one with nothing added.
        EXPECT_EQ(w.ore_catalog->size(), stationeers::OreCatalog::fallback().size());
    });
    EXPECT_TRUE(log_lines().empty());

    // A broken mineables.xml is warned about once, when the catalog is filled.
    fx::make_install(root(), {{{"mineables.xml", "<GameData><OreVein Id=\"A\" Type=\"B\"></GameData>"}}, {}});
    auto catalog_error = stationeers::OreCatalog::load(sa());
    ASSERT_FALSE(catalog_error);
    load();
    // Called twice on purpose: the fallback is kept like a catalog read from the file, so the
    // second call neither tries the broken file again nor repeats the warning.
    EXPECT_EQ(call("cmd_get_world_overlay").kind, Kind::Ok);
    EXPECT_EQ(call("cmd_get_world_overlay").kind, Kind::Ok);
    ASSERT_EQ(log_lines().size(), 1u);
    EXPECT_EQ(log_lines()[0], "warning|falling back to builtin ore catalog (" + catalog_error.error().message() + ")");

    // A good file names the veins by its own definitions.
    fx::write_file(sa() / "Data" / "mineables.xml", fx::sample_mineables_xml());
    // The catalog is filled once per loaded world, so the repaired file takes effect only after a
    // new load.
    load();
    auto overlay = cmd_get_world_overlay(state_);
    ASSERT_TRUE(overlay) << overlay.error();
    ASSERT_EQ(overlay->veins.size(), 1u);
    EXPECT_EQ(overlay->veins[0].ore_name, "Iron");
    EXPECT_EQ(overlay->veins[0].min_drop, 2u);
    EXPECT_EQ(overlay->veins[0].max_drop, 4u);
    // Still the one line from before: a catalog that reads well adds nothing to the log.
    EXPECT_EQ(log_lines().size(), 1u);
}

// ---------------------------------------------------------------------------------------
// Predicted veins

using Position = std::array<std::int32_t, 3>;

// The first 100 raw draws of the game's generator per seed, computed outside this project.
const std::map<std::int32_t, std::vector<std::int32_t>>& vectors() {
    // Read once and shared by the tests. When the file cannot be read the map stays empty, which
    // the test takes as its sign to skip. The JSON keys are the seeds in decimal, negative ones
    // included, hence the conversion.
    static const auto v = [] {
        std::map<std::int32_t, std::vector<std::int32_t>> out;
        auto bytes = stationeers::read_file_bytes(fs::path(VELMORA_VECTORS) / "seeded-random-next.json");
        if (!bytes) return out;
        const nlohmann::json doc = nlohmann::json::parse(*bytes);
        for (const auto& [seed, draws] : doc.items()) out[std::stoi(seed)] = draws.get<std::vector<std::int32_t>>();
        return out;
    }();
    return v;
}

// A world in which one cluster alone can hold veins: the only spawn profile applies at
// y = 0 (y + 16 equals its depth), and the only solid terrain is a dense crust cube of
// edge 32 at world (0, 0, 0), the cluster whose generator takes the world seed itself.
// The world's own file names the profile; the base file gives the definitions.
const char* const kFloorMineables = R"(<GameData>
  <OreVein Id="DefaultIronVein" Type="Iron" Weight="40" MaxSize="120" MinDropQuantity="2" MaxDropQuantity="4"/>
  <OreVein Id="IceSurface" Type="Ice" Weight="20" MaxSize="30"/>
</GameData>)";
const char* const kFloorProfile =
    R"(<Minables Id="Floor" OreDensity="1"><Depth Depth="16"/><OreVein Id="DefaultIronVein"/><OreVein Id="IceSurface"/></Minables>)";

// Swaps the sample world's default profile for the floor profile. The cut runs from the opening
// tag through the closing tag, whose 11 characters are added to the position where it was found.
// If the sample loses that profile, the expectation fails and the text is returned unchanged.
std::string floor_world_xml() {
    std::string x = fx::region_world_xml("DeepMinerRegions", "Worlds/Europa/regions.png", fx::sample_regions());
    const std::string from = "<Minables Id=\"DefaultMinables\"";
    const std::size_t a = x.find(from), b = x.find("</Minables>", a);
    EXPECT_NE(b, std::string::npos);
    if (b != std::string::npos) x.replace(a, b + 11 - a, kFloorProfile);
    return x;
}

// Its veins worked out from the generator's draws: draw 0 decides nothing (density 1
// makes exactly 12 attempts), then per attempt x, y, z and the pick. A coordinate that
// reaches 32 lies outside the cube and fails the density test; a voxel drawn twice counts
// once.
std::vector<VeinDto> floor_veins(std::int32_t seed) {
    // Throws for a seed that the file does not hold. Of its 100 draws, at most 1 + 12 * 4 = 49 are
    // used.
    const std::vector<std::int32_t>& draws = vectors().at(seed);
    std::size_t k = 1;
    // Scales a raw draw by 1 / 2147483647 to a fraction. Each call uses up one draw, so the order
    // of the calls below is part of the prediction.
    auto sample = [&] { return draws.at(k++) * (1.0 / 2147483647.0); };
    std::vector<VeinDto> out;
    std::vector<Position> taken;
    for (int attempt = 0; attempt < 12; ++attempt) {
        Position p;
        // The narrowing to float before the floor matters. A draw of 2147483646 gives about
        // 31.99999998 as a double, but the nearest float is 32, so the coordinate lands just
        // outside the cube. Staying in double would yield 31 and a vein that the simulation does
        // not have.
        for (std::int32_t& c : p) c = static_cast<std::int32_t>(std::floor(static_cast<float>(sample() * 32.0)));
        // The weights 40 and 20 add up to 60: a draw of 0.5 gives 30 and picks iron, 0.75 gives 45
        // and picks ice. The pick is drawn before the tests below, so a rejected attempt also uses
        // four draws and the next one starts at the right place.
        const bool iron = static_cast<float>(sample()) * 60.0f <= 40.0f;
        if (p[0] > 31 || p[1] > 31 || p[2] > 31) continue;
        if (std::find(taken.begin(), taken.end(), p) != taken.end()) continue;
        taken.push_back(p);
        VeinDto d;
        d.world_x = p[0], d.world_y = p[1], d.world_z = p[2];
        d.ore_name = iron ? "Iron" : "Ice";
        d.is_surface = true;
        // Untouched veins have their full size, which is the MaxSize of the floor definitions. Ice
        // gives no drop quantities there, so it counts as 1 to 1.
        d.total_blocks = d.remaining_blocks = iron ? 120 : 30;
        d.min_drop = iron ? 2 : 1;
        d.max_drop = iron ? 4 : 1;
        out.push_back(d);
    }
    return out;
}

// Writes the expected veins with the same writer the answers use, so number and key formatting
// cannot cause a difference. Order counts in the comparison.
std::string dto_list_json(const std::vector<VeinDto>& veins) {
    JsonOut out;
    out.w().begin_array();
    for (const auto& v : veins) write_json(out, v);
    out.w().end_array();
    return out.take();
}

// The "veins" array of an answer as written.
std::string veins_member(const SimulatedVeinsDto& dto) {
    // The veins are compared as written text, because the record may carry them already as JSON
    // rather than as a list. This relies on "veins" being the first key and "vein_summary" the
    // next. If the second is not found, the rest of the text is returned and the comparison fails.
    JsonOut out;
    write_json(out, dto);
    const std::string text = out.take();
    const std::string head = R"({"veins":)";
    const std::size_t end = text.find(R"(,"vein_summary":)");
    EXPECT_EQ(text.compare(0, head.size(), head), 0);
    return text.substr(head.size(), end - head.size());
}

// Each step repairs the fault just reported and leaves the next one in place, so the sequence of
// messages fixes the order of the checks: cluster, world.xml, mineables, terrain.dat. The world is
// loaded only once, which lets the test also see what a failed call keeps.
TEST_F(MapCommands, SimulatedVeinsRefusalsInOrder) {
    make_full_install();
    write_save("<WorldData></Oops>", std::nullopt);
    load();
    EXPECT_EQ(error_text("cmd_get_simulated_veins"),
              "terrain map not loaded — open the terrain map first so the master cluster is available");
    // The snapshot succeeds although world.xml is broken and terrain.dat is missing: it is built
    // from the installation and the world's name alone.
    ASSERT_EQ(call("cmd_get_terrain_snapshot").kind, Kind::Ok);

    // world.xml first (the overlay is not cached, since it did not read at load).
    auto overlay_error = stationeers::WorldOverlay::from_save_archive(save_path());
    ASSERT_FALSE(overlay_error);
    EXPECT_EQ(error_text("cmd_get_simulated_veins"), "reading world.xml: " + overlay_error.error().message());

    // Then the mineables; the overlay read before the failure stays.
    write_save(plain_world_xml(), std::nullopt);
    fx::write_file(sa() / "Data" / "mineables.xml", "<GameData><Minables Id=\"x\"></GameData>");
    auto mineables_error = stationeers::MineablesData::load(sa(), std::string("Europa"));
    ASSERT_FALSE(mineables_error);
    EXPECT_EQ(error_text("cmd_get_simulated_veins"),
              "loading mineables.xml + Europa.xml: " + mineables_error.error().message());
    // Each input is cached as soon as it has been read, so a later failure does not throw away
    // earlier work. The one that failed stays empty and is tried again by the next call.
    with_world([](LoadedWorld& w) {
        EXPECT_TRUE(w.overlay);
        EXPECT_FALSE(w.mineables);
    });

    // Then terrain.dat; the overlay and the mineables stay.
    fx::write_file(sa() / "Data" / "mineables.xml", fx::sample_mineables_xml());
    auto terrain_error = stationeers::TerrainArchive::from_save_archive(save_path());
    ASSERT_FALSE(terrain_error);
    EXPECT_EQ(error_text("cmd_get_simulated_veins"), "reading terrain.dat: " + terrain_error.error().message());
    with_world([](LoadedWorld& w) {
        EXPECT_TRUE(w.overlay);
        EXPECT_TRUE(w.mineables);
        EXPECT_FALSE(w.terrain);
        EXPECT_FALSE(w.simulated_veins);
    });

    // A cluster but no installation (only reachable by putting one in place by hand).
    with_world([&](LoadedWorld& w) {
        // A world without an installation never gets a cluster through the commands, so the paths
        // are taken away afterwards. The mineables are cached and terrain.dat is still missing,
        // and the answer shows that the installation is tested regardless of the first and ahead
        // of the second.
        w.streaming_assets.reset();
        w.install_root.reset();
    });
    EXPECT_EQ(error_text("cmd_get_simulated_veins"), "no Stationeers install discovered — simulation needs mineables.xml");
    EXPECT_TRUE(faults_.empty());
}

// Runs the simulation on the one-cluster world and compares it with the veins worked out by
// floor_veins(). The later parts reuse the same loaded world, so each depends on the caches and
// files the one before it left behind.
TEST_F(MapCommands, PredictedVeinsWithoutTheSavesOwn) {
    if (vectors().empty()) GTEST_SKIP() << "test vectors absent under " << VELMORA_VECTORS;
    make_full_install();
    fx::write_file(sa() / "Data" / "mineables.xml", kFloorMineables);
    fx::write_file(world_dir() / "Europa.xml", floor_world_xml());
    fs::remove(terrain_dir() / "Terrain0.dat");
    // World (0, 0, 0) is master (2048, 0, 2048): bit 11 of x and z, chunk 8 + 32.
    fx::write_file(terrain_dir() / "Terrain40.dat",
                   fx::gzip_bytes(fx::chunk_content(10, fx::chunk_with_cubes({{0, 0, 0, 32, 255, 1}}))));
    const std::vector<VeinDto> predicted = floor_veins(42);
    ASSERT_GE(predicted.size(), 2u);
    auto position = [](const VeinDto& v) { return Position{v.world_x, v.world_y, v.world_z}; };
    std::vector<Position> all;
    for (const auto& v : predicted) all.push_back(position(v));
    std::sort(all.begin(), all.end());

    // One save vein exactly on a predicted vein, one a unit beside another.
    const Position on = position(predicted[0]);
    std::optional<Position> beside;
    // The neighbour must not itself be a predicted position, or it would remove a second vein and
    // spoil the count of one. The binary search needs the list sorted above.
    for (std::size_t i = 1; i < predicted.size() && !beside; ++i) {
        Position p = position(predicted[i]);
        p[0] += 1;
        if (!std::binary_search(all.begin(), all.end(), p)) beside = p;
    }
    ASSERT_TRUE(beside);
    ASSERT_EQ(std::count(all.begin(), all.end(), on), 1);
    // The coordinates lie between 0 and 32, so nothing is lost. The explicit cast is needed
    // because braces refuse a silent narrowing.
    auto i16 = [](std::int32_t v) { return static_cast<std::int16_t>(v); };
    write_save(plain_world_xml(42),
               terrain_with({vein_plan({i16(on[0]), i16(on[1]), i16(on[2])}, {0, 0, 0}, kIronHash, {true}),
                             vein_plan({i16((*beside)[0]), i16((*beside)[1]), i16((*beside)[2])}, {0, 0, 0}, kIronHash,
                                       {true})}));
    load();
    ASSERT_EQ(call("cmd_get_terrain_snapshot").kind, Kind::Ok);

    // A clock that moves 1500.9 ms between the start and the end of each call.
    const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    int ticks = 0;
    // Even readings give the start and odd ones the end, which works as long as a call reads the
    // clock exactly twice. The closure refers to locals of this test, so no command may run
    // through it once they are gone.
    clock_ = [&] { return t0 + (ticks++ % 2 ? std::chrono::microseconds(1500900) : std::chrono::microseconds(0)); };

    auto dto = cmd_get_simulated_veins(state_);
    ASSERT_TRUE(dto) << dto.error();
    // Only the vein hit exactly is missing. The save vein one unit beside another removes nothing,
    // so positions must match on all three axes.
    const std::vector<VeinDto> want(predicted.begin() + 1, predicted.end());
    EXPECT_EQ(veins_member(*dto), dto_list_json(want));
    EXPECT_EQ(dto->world_seed, 42);
    // The scan counters are answered as zero although clusters were scanned. The last two carry
    // meaning: rejected_by_dedup counts the veins removed because the save has them, and
    // veins_accepted is the number before that removal.
    EXPECT_EQ(dto->stats.clusters_scanned, 0u);
    EXPECT_EQ(dto->stats.clusters_accepted, 0u);
    EXPECT_EQ(dto->stats.candidates_generated, 0u);
    EXPECT_EQ(dto->stats.candidates_rejected_by_density, 0u);
    EXPECT_EQ(dto->stats.candidates_rejected_by_dedup, 1u);
    EXPECT_EQ(dto->stats.veins_accepted, predicted.size());
    // The 1500.9 ms are cut to whole milliseconds, not rounded up to 1501.
    EXPECT_EQ(dto->elapsed_ms, 1500u);

    // The summary covers the veins answered, not the one removed.
    std::uint64_t count = 0, remaining = 0;
    double ore = 0;
    for (const auto& row : dto->vein_summary) {
        count += row.vein_count;
        remaining += row.remaining_blocks;
        ore += row.estimated_ore;
    }
    std::uint64_t want_remaining = 0;
    double want_ore = 0;
    for (const auto& v : want) {
        want_remaining += v.remaining_blocks;
        want_ore += v.remaining_blocks * mean_drop_f64(v.min_drop, v.max_drop);
    }
    EXPECT_EQ(count, want.size());
    EXPECT_EQ(remaining, want_remaining);
    EXPECT_DOUBLE_EQ(ore, want_ore);
    // The rows must run from the most estimated ore to the least, with equal amounts allowed.
    for (std::size_t i = 1; i < dto->vein_summary.size(); ++i)
        EXPECT_GE(dto->vein_summary[i - 1].estimated_ore, dto->vein_summary[i].estimated_ore);

    // From the caches the answer is the same, whatever the files now hold.
    const std::string first = ok_text("cmd_get_simulated_veins");
    fx::write_file(sa() / "Data" / "mineables.xml", "broken");
    write_save("<WorldData></Oops>", std::nullopt);
    // Both the mineables file and the save are unreadable by now, so an equal answer can come only
    // from memory. The elapsed time is equal too because the clock repeats its pair of readings.
    EXPECT_EQ(ok_text("cmd_get_simulated_veins"), first);

    // Asked for its compact form, the command answers the same veins (the saved one
    // left out), summary and counters; the JSON stays byte for byte what it was. The
    // other commands have no compact form and answer JSON.
    const DispatchResult compact = dispatch(state_, "cmd_get_simulated_veins", "{}", AnswerForm::Compact);
    ASSERT_EQ(compact.kind, Kind::Ok) << compact.text;
    EXPECT_EQ(compact.form, AnswerForm::Compact);
    // The reader turns the compact bytes back into JSON, and the parsed values are compared, so
    // key order and number spelling do not matter here as they do in the text comparisons.
    EXPECT_EQ(testing::read_compact_veins(compact.whole()), nlohmann::json::parse(first));
    EXPECT_EQ(ok_text("cmd_get_simulated_veins"), first);
    EXPECT_EQ(call("cmd_get_simulated_veins").form, AnswerForm::Json);
    const DispatchResult snapshot = dispatch(state_, "cmd_get_terrain_snapshot", "{}", AnswerForm::Compact);
    EXPECT_EQ(snapshot.form, AnswerForm::Json);
    EXPECT_EQ(snapshot.whole(), ok_text("cmd_get_terrain_snapshot"));
    EXPECT_NE(first.find(R"(,"world_seed":42,"stats":{"clusters_scanned":0,"clusters_accepted":0,)"
                         R"("candidates_generated":0,"candidates_rejected_by_density":0,"candidates_rejected_by_dedup":1,)"
                         R"("veins_accepted":)" +
                         std::to_string(predicted.size()) + R"(},"elapsed_ms":1500})"),
              std::string::npos);

    // Dropped as after an apply, the save is read again and its error shows.
    drop_save_caches();
    auto overlay_error = stationeers::WorldOverlay::from_save_archive(save_path());
    ASSERT_FALSE(overlay_error);
    // Dropping the save's caches is what brings the broken world.xml to light. The mineables were
    // not dropped, so their broken file stays unnoticed.
    EXPECT_EQ(error_text("cmd_get_simulated_veins"), "reading world.xml: " + overlay_error.error().message());
    // An error is plain text in either form, so the page can show it the same way.
    const DispatchResult refused = dispatch(state_, "cmd_get_simulated_veins", "{}", AnswerForm::Compact);
    EXPECT_EQ(refused.kind, Kind::Error);
    EXPECT_EQ(refused.text, "reading world.xml: " + overlay_error.error().message());

    // A save without WorldSeed runs with seed 0, and the mineables stay cached (the file
    // on disk is broken now). No save vein lies anywhere near: nothing is removed.
    write_save(plain_world_xml(std::nullopt), terrain_with({}));
    // No further drop is needed before this call: the failed read above left the overlay empty, so
    // the new save is read.
    auto unseeded = cmd_get_simulated_veins(state_);
    ASSERT_TRUE(unseeded) << unseeded.error();
    EXPECT_EQ(unseeded->world_seed, 0);
    const std::vector<VeinDto> seed0 = floor_veins(0);
    EXPECT_EQ(veins_member(*unseeded), dto_list_json(seed0));
    EXPECT_EQ(unseeded->stats.candidates_rejected_by_dedup, 0u);
    EXPECT_EQ(unseeded->stats.veins_accepted, seed0.size());

    // The elapsed time wraps modulo 2^32 ms and is 0 when the clock went back.
    clock_ = [&] {
        // The difference is one full turn of the 32-bit counter plus 7 ms, so 7 remains.
        return ticks++ % 2 ? t0 + std::chrono::milliseconds(4294967296LL + 7) : t0;
    };
    // Starts the pairs afresh so that the first reading of the next call is its start.
    ticks = 0;
    EXPECT_EQ(cmd_get_simulated_veins(state_)->elapsed_ms, 7u);
    // The end lies 5 ms before the start. Converting -5 to unsigned would give a huge time, so the
    // command has to answer 0 for it.
    clock_ = [&] { return ticks++ % 2 ? t0 - std::chrono::milliseconds(5) : t0; };
    ticks = 0;
    EXPECT_EQ(cmd_get_simulated_veins(state_)->elapsed_ms, 0u);
}

// ---------------------------------------------------------------------------------------
// Battery map

std::string battery_world_xml() {
    fx::WorldXmlBuilder b;
    b.structure(1, "StructureBattery", 10, 20, 30).power_stored(100);
    // Has no position of its own but sits in slot 0 of structure 1, so the answer places it at
    // that structure's coordinates.
    b.battery(2, "ItemBatteryCell", 50000).parent(1, 0).custom_name("Spare");
    b.battery(3, "ItemMysteryCell", 100).position(1, 1, 1);
    b.battery(4, "ItemMysteryCell", 400).position(2, 2, 2);
    b.battery(5, "ItemMysteryCell", 900);  // nowhere: left out, but raises its prefab
    b.human(20, "Ann", 7, 8, 9);
    return b.build();
}

TEST_F(MapCommands, BatteryOverlay) {
    // No installation is created in this test, as the battery map works from the save alone.
    write_save(battery_world_xml(), terrain_with({}));
    load();
    const std::string first = ok_text("cmd_get_battery_overlay");
    // The mystery cells' prefab has no known capacity, so the highest charge seen for that prefab
    // stands in: 100, 400 and 900 make it 900 for both cells listed, with the unplaced one counted
    // but not shown. The battery structure appears twice, once as a battery and once among the
    // structures.
    EXPECT_EQ(first,
              R"({"batteries":[)"
              R"({"reference_id":"1","prefab":"StructureBattery","custom_name":"","parent_reference_id":"","parent_slot_id":"",)"
              R"("power_stored":100.0,"capacity":3600000.0,"x":10.0,"y":20.0,"z":30.0},)"
              R"({"reference_id":"2","prefab":"ItemBatteryCell","custom_name":"Spare","parent_reference_id":"1","parent_slot_id":"0",)"
              R"("power_stored":50000.0,"capacity":50000.0,"x":10.0,"y":20.0,"z":30.0},)"
              R"({"reference_id":"3","prefab":"ItemMysteryCell","custom_name":"","parent_reference_id":"","parent_slot_id":"",)"
              R"("power_stored":100.0,"capacity":900.0,"x":1.0,"y":1.0,"z":1.0},)"
              R"({"reference_id":"4","prefab":"ItemMysteryCell","custom_name":"","parent_reference_id":"","parent_slot_id":"",)"
              R"("power_stored":400.0,"capacity":900.0,"x":2.0,"y":2.0,"z":2.0}],)"
              R"("structures":[{"reference_id":"1","prefab":"StructureBattery","x":10.0,"y":20.0,"z":30.0,"is_frame":false}],)"
              R"("players":[{"reference_id":"20","custom_name":"Ann","x":7.0,"y":8.0,"z":9.0}]})");

    // The overlay cached at load serves: a broken save changes nothing.
    write_save("<WorldData></Oops>", std::nullopt);
    EXPECT_EQ(ok_text("cmd_get_battery_overlay"), first);

    // Dropped, the save is read again, behind this command's own prefix.
    drop_save_caches();
    auto overlay_error = stationeers::WorldOverlay::from_save_archive(save_path());
    ASSERT_FALSE(overlay_error);
    EXPECT_EQ(error_text("cmd_get_battery_overlay"), "failed to read world.xml: " + overlay_error.error().message());
    // The failed read leaves the cache empty, so the next call tries the file again without a new
    // load.
    with_world([](LoadedWorld& w) { EXPECT_FALSE(w.overlay); });

    // Read again once the save is whole, and kept.
    write_save(plain_world_xml(), std::nullopt);
    // This save has no terrain.dat, which the battery map does not need. Without batteries the
    // list is empty and the structures and players are still answered.
    EXPECT_EQ(ok_text("cmd_get_battery_overlay"),
              R"({"batteries":[],"structures":[{"reference_id":"10","prefab":"StructureWallFrame","x":1.0,"y":2.0,"z":3.0,"is_frame":true},)"
              R"({"reference_id":"11","prefab":"StructureSolarPanel","x":-4.5,"y":5.0,"z":6.0,"is_frame":false}],)"
              R"("players":[{"reference_id":"20","custom_name":"Ann","x":7.0,"y":8.0,"z":9.0}]})");
    with_world([](LoadedWorld& w) { EXPECT_TRUE(w.overlay); });
}

TEST_F(MapCommands, PoisonedLockIsAFaultOfEveryMapCommand) {
    write_save(plain_world_xml(), terrain_with({}));
    load();
    // The exception leaves the block while the guard is alive, and its release during unwinding
    // marks the lock as poisoned. The catch only keeps the test running: the mark stays, so each
    // command in the loop below meets it.
    try {
        auto g = state_.lock();
        throw std::runtime_error("fault");
    } catch (const std::runtime_error&) {
    }
    for (const char* name :
         {"cmd_get_terrain_snapshot", "cmd_get_world_overlay", "cmd_get_simulated_veins", "cmd_get_battery_overlay"}) {
        // Cleared for each command so that the single fault counted next belongs to that command
        // and not to the one before.
        faults_.clear();
        EXPECT_EQ(call(name).kind, Kind::Error) << name;
        ASSERT_EQ(faults_.size(), 1u) << name;
        EXPECT_EQ(faults_[0], std::string("command ") + name + " failed: the application state lock is poisoned");
    }
}

}  // namespace
}  // namespace velmora
