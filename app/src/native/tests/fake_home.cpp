// Writes a fake home folder for the window's smoke test and the browser scenarios: one
// game installation in a Steam library and save folders under the user's documents.
//
// Usage: velmora_fake_home <folder> [--map-bench]
//   (the folder is created; existing files are replaced). --map-bench adds the
//   full-size world "Vulcan" and its save "Map Bench" for the map benchmarks.

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string_view>

#include "fixtures.h"
#include "map_fixtures.h"

namespace fs = std::filesystem;
using namespace velmora::fixtures;

namespace {

std::string europa_world() {
    WorldXmlBuilder w;
    w.world_setting("Europa").difficulty("Normal").start_condition("DefaultStart").start_location("EuropaStart");
    w.world_seed(1234567);
    w.structure(101, "StructureSolarPanel", 10, 0, 12);
    w.structure(102, "StructureBatteryLarge", -4, 0, 8);
    w.structure(103, "StructureFurnace", 2, 0, -6);
    w.human(201, "Ada", 0, 1, 0);
    w.chip(301);
    w.battery(401, "ItemBatteryCell", 36000);
    w.atmosphere(501, 0, 1, 0, 20, 80, 300, 8000);
    return w.build();
}

std::string moon_world() {
    WorldXmlBuilder w;
    w.world_setting("Moon").difficulty("Easy").start_condition("DefaultStart").start_location("MoonStart");
    w.world_seed(42);
    w.structure(11, "StructureSolarPanel", 1, 0, 1);
    return w.build();
}

// The save the map tabs open on: terrain, structures, players and batteries.
void add_map_save(const fs::path& streaming_assets, const fs::path& saves) {
    write_map_world_install(streaming_assets);
    make_dirs(saves / "Lunar Outpost");
    write_map_save(saves / "Lunar Outpost" / "Lunar Outpost.save");
}

void add_map_bench_save(const fs::path& streaming_assets, const fs::path& saves) {
    make_dirs(saves / "Map Bench");
    write_map_bench_world(streaming_assets, "Vulcan", saves / "Map Bench" / "Map Bench.save", 10000, 2000);
}

}  // namespace

int main(int argc, char** argv) {
    const bool map_bench = argc == 3 && std::string_view(argv[2]) == "--map-bench";
    if (argc != 2 && !map_bench) {
        std::fputs("usage: velmora_fake_home <folder> [--map-bench]\n", stderr);
        return 2;
    }
    try {
        const fs::path home = argv[1];
        make_dirs(home);
        const auto install =
            make_install(home / "Documents/SteamLibrary/steamapps/common/Stationeers",
                         InstallSpec{{{"mineables.xml", sample_mineables_xml()}}, {{"Europa", "<WorldSettings />"}}});

        const fs::path saves = home / "Documents/My Games/Stationeers/saves";
        add_map_save(install.streaming_assets, saves);
        if (map_bench) add_map_bench_save(install.streaming_assets, saves);
        make_dirs(saves / "Europa Base");
        make_dirs(saves / "Moon Test");
        auto europa_meta = WorldMetaXmlBuilder::typical();
        write_save(saves / "Europa Base" / "Europa Base.save", europa_world(), europa_meta.build());

        WorldMetaXmlBuilder moon;
        moon.id("bc2b7773-0000-4000-8000-000000000002")
            .field("Game", "Assembly-CSharp")
            .field("GameVersion", "0.2.5370.24111")
            .field("DateTime", "133794627166458378")
            .field("DaysPast", "3")
            .field("WorldName", "Moon")
            .field("WorldFileName", "Moon Test")
            .field("NumberOfThings", "1");
        write_save(saves / "Moon Test" / "Moon Test.save", moon_world(), moon.build());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velmora_fake_home: %s\n", e.what());
        return 1;
    }
    return 0;
}
